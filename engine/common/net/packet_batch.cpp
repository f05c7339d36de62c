/*
 * Sends a batch in one call through a PacketBatchWriter, or else datagram by datagram, counting
 * what went out and keeping the last error.
 */
#include "engine/common/net/packet_batch.h"

namespace veyra::net {

Task<BatchSent> WriteBatch(constant::PacketConn& pc, std::span<const OutDatagram> batch) {
  if (auto* w = dynamic_cast<PacketBatchWriter*>(&pc)) co_return co_await w->WriteBatch(batch);
  BatchSent out;
  for (const auto& d : batch) {
    auto r = co_await pc.WriteTo(d.data, *d.to);
    if (!r) {
      out.error = r.error();
      continue;
    }
    ++out.datagrams;
    out.bytes += *r;
  }
  co_return out;
}

}  // namespace veyra::net
