// Hysteria2 UDP messages and their reassembly: the input is chunks of [length u8][datagram],
// each parsed and fed to one reassembler, whose bounds must hold throughout; a whole message
// split again reassembles to itself.
#include <cstdlib>

#include "engine/transport/hysteria2/frag.h"

using namespace veyra::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Defragger d;
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t n = std::min<std::size_t>(data[pos], size - pos - 1);
    ByteView dgram(data + pos + 1, n);
    pos += 1 + n;
    auto m = ParseUDPMessage(dgram);
    if (!m) continue;
    if (WriteUDPMessage(*m)->size() > dgram.size()) std::abort();  // shortest varints
    auto whole = d.Feed(std::move(*m));
    if (d.Pending() > Defragger::kMaxPending) std::abort();
    if (!whole) continue;
    const std::size_t max = whole->HeaderSize() + 1 + whole->Data.size() % 97;
    auto frags = FragUDPMessage(*whole, max);
    Defragger e;
    std::optional<UDPMessage> back;
    for (auto& f : frags) {
      if (f.Size() > max) std::abort();
      back = e.Feed(std::move(f));
    }
    if (!frags.empty() && (!back || back->Data != whole->Data)) std::abort();
  }
  return 0;
}
