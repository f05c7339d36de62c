// Datagrams as a QUIC endpoint receives them: every coalesced packet's header is parsed, its
// header protection removed and its payload opened under the Initial keys of its DCID.
#include "engine/common/quic/packet.h"
#include "engine/common/quic/protection.h"

using namespace veyra::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes dgram(data, data + size);
  std::size_t at = 0;
  while (at < dgram.size()) {
    std::span<std::uint8_t> rest(dgram.data() + at, dgram.size() - at);
    auto h = ParseHeader(rest, 8);
    if (!h || h->packetLen == 0) break;
    const auto secrets = DeriveInitialSecrets(h->dcid);
    auto keys = DirectionKeys::New(InitialSuite(), secrets.client);
    if (!keys) break;
    auto u = RemoveHeaderProtection(keys->hp, rest.data(), h->packetLen, h->pnOffset);
    if (!u) break;
    const std::size_t hl = h->pnOffset + static_cast<std::size_t>(u->pnLen);
    if (hl > h->packetLen) break;
    (void)keys->cipher.Open(DecodePacketNumber(-1, u->truncatedPn, 8 * u->pnLen), rest.data(), hl,
                            h->packetLen - hl);
    at += h->packetLen;
  }
  return 0;
}
