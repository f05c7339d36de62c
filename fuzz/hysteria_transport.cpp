// Hysteria's carrier parsing: the port-hopping list, and XPlus and the video-call disguise
// reading a datagram (a decoded XPlus datagram obfuscates back under its own salt).
#include <cstdlib>
#include <string_view>

#include "engine/transport/hysteria/obfs/obfs.h"
#include "engine/transport/hysteria/udp/ports.h"

namespace hy = veyra::transport::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ports = hy::udp::ParsePorts(text); ports && ports->empty()) std::abort();

  static const hy::obfs::XPlusObfuscator x(std::vector<std::byte>{std::byte{'k'}});
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  std::vector<std::byte> out(size), back(size);
  const std::size_t n = x.Deobfuscate(in, out);
  if (n != 0) {
    if (n != size - 16) std::abort();
    std::array<std::byte, 16> salt;
    std::copy_n(in.begin(), 16, salt.begin());
    if (x.ObfuscateWithSalt(salt, std::span(out).first(n), back) != size ||
        !std::equal(back.begin(), back.end(), in.begin()))
      std::abort();
  }
  // The disguise reads from byte 13 on.
  if (size > 13) {
    hy::obfs::DummyObfuscator dummy;
    if (dummy.Deobfuscate(in.subspan(13), out) != size - 13) std::abort();
    (void)x.Deobfuscate(in.subspan(13), out);
  }
  return 0;
}
