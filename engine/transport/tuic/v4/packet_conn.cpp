/*
 * Supplies the version 4 size check and send path behind the shared packet connection, whose
 * template is instantiated here. A send encodes the destination and payload as one whole Packet,
 * then passes it to the transport as a datagram in native mode or on a unidirectional stream
 * otherwise.
 */
#include "engine/transport/tuic/v4/packet_conn.h"

#include <algorithm>

#include "engine/transport/tuic/v5/basic_packet_conn_impl.h"

namespace veyra::transport::tuic::v4 {

Result<void> PacketCodec::CheckSize(const Option& o, std::size_t n) {
  // A payload of exactly the limit passes. A negative limit is reported as 0, since the error
  // carries an unsigned size.
  if (o.mode == common::UdpRelayMode::kNative && std::int64_t(n) > o.maxUdpRelayPacketSize)
    return Unexpected(
        quic::DatagramTooLargeError(std::uint64_t(std::max<std::int64_t>(0, o.maxUdpRelayPacketSize))));
  return {};
}

Task<Result<std::size_t>> PacketCodec::Write(const Option& o, std::span<const std::byte> data,
                                             const constant::Addr& to) {
  auto addr = NewAddressNetAddr(to);
  if (!addr) co_return Unexpected(addr.error());
  v5::packet_detail::BufferGuard g;
  NewPacket(o.connId, std::uint16_t(data.size()), std::move(*addr),
            std::vector<std::byte>(data.begin(), data.end()))
      .WriteTo(*g.b);
  if (o.mode == common::UdpRelayMode::kNative) {
    if (auto r = o.transport->SendDatagram(g.b->Bytes()); !r) co_return Unexpected(r.error());
    // Counts payload bytes, without the encoded header.
    co_return data.size();
  }
  if (auto r = co_await o.transport->SendUniStream(g.b->Bytes()); !r)
    co_return Unexpected(r.error());
  co_return data.size();
}

}  // namespace veyra::transport::tuic::v4

namespace veyra::transport::tuic::v5 {
template class BasicPacketConn<v4::PacketCodec>;
}  // namespace veyra::transport::tuic::v5
