// Hysteria's readers: the server hello and response, the UDP message decoder feeding the
// reassembly (a completed message is the sum of its fragments), and a decoded message that
// must encode back to the bytes it came from. The first byte picks the reader.
#include <cstdlib>

#include "engine/transport/hysteria/core/frag.h"
#include "engine/transport/hysteria/core/protocol.h"

namespace core = veyra::transport::hysteria::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)core::DecodeServerHello(in);
      break;
    case 1:
      (void)core::DecodeServerResponse(in);
      break;
    default: {
      // Messages of two bytes' length each, fed in turn into one reassembly.
      core::Defragger d;
      std::size_t off = 0;
      while (off + 2 <= in.size()) {
        const std::size_t n = std::min<std::size_t>(
            (static_cast<std::size_t>(in[off]) << 8) | static_cast<std::size_t>(in[off + 1]),
            in.size() - off - 2);
        auto one = in.subspan(off + 2, n);
        off += 2 + n;
        auto m = core::DecodeUdpMessage(one);
        if (!m) continue;
        auto enc = core::EncodeUdpMessage(*m);
        if (!enc || enc->size() > one.size() || !std::equal(enc->begin(), enc->end(), one.begin()))
          std::abort();
        const bool whole = m->FragCount < 2;
        const std::size_t len = m->Data.size();
        auto out = d.Feed(std::move(*m));
        if (whole && (!out || out->Data.size() != len)) std::abort();
        if (out && !whole && (out->FragCount != 1 || out->FragID != 0)) std::abort();
      }
    }
  }
  return 0;
}
