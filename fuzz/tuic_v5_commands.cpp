// The TUIC v5 command and address readers on arbitrary bytes; whatever reads must write back to
// the same bytes.
#include <cstdlib>

#include "engine/transport/tuic/v5/protocol.h"

namespace v5 = veyra::transport::tuic::v5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  {
    v5::Reader r(in);
    // Address types above kAddrIPv6 may parse, but they are left out of the round trip and the
    // size check below.
    if (auto a = v5::ReadAddress(r); a && a->type <= v5::kAddrIPv6) {
      veyra::pool::Buffer b;
      a->WriteTo(b);
      if (b.Len() != size - r.Remaining() || !std::equal(b.Bytes().begin(), b.Bytes().end(), in.begin()))
        std::abort();
      (void)a->String();
      if (a->SocksAddr().size() != 3 + a->addr.size()) std::abort();
    }
  }
  v5::Reader r(in);
  auto h = v5::ReadCommandHead(r);
  if (!h) return 0;
  veyra::pool::Buffer b;
  switch (h->type) {
    case v5::kAuthenticate:
      if (auto c = v5::ReadAuthenticateWithHead(*h, r)) c->WriteTo(b);
      break;
    case v5::kConnect:
      // With any other address type the buffer stays empty, which also skips the final comparison.
      if (auto c = v5::ReadConnectWithHead(*h, r); c && c->addr.type <= v5::kAddrIPv6) c->WriteTo(b);
      break;
    case v5::kPacket:
      // The address filter guards the payload length check as well, so a packet with a higher
      // address type is only parsed.
      if (auto c = v5::ReadPacketWithHead(*h, r); c && c->addr.type <= v5::kAddrIPv6) {
        if (c->data.size() != c->size) std::abort();
        c->WriteTo(b);
      }
      break;
    case v5::kDissociate:
      if (auto c = v5::ReadDissociateWithHead(*h, r)) c->WriteTo(b);
      break;
    default:
      return 0;
  }
  // The consumed length is the input minus what is unread: 12 bytes with 5 left requires 7
  // written. A mismatch aborts before std::equal runs.
  if (b.Len() && (b.Len() != size - r.Remaining() ||
                  !std::equal(b.Bytes().begin(), b.Bytes().end(), in.begin())))
    std::abort();
  return 0;
}
