// The Shadowsocks listeners' text and datagram rules: ParseSSURL on any text, and the cipher
// listener's address rule on any plaintext. The first byte picks which.
#include <cstdlib>

#include "engine/listener/shadowsocks/shadowsocks.h"

using namespace veyra::listener;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto rest = std::span(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto u = shadowsocks::ParseSSURL(
        std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    (void)u;
    return 0;
  }
  std::size_t n = shadowsocks::DatagramAddrLen(rest);
  if (n > rest.size()) std::abort();
  if (n != 0 && n != 7 && n != 19 && n != 4 + std::size_t(rest[1])) std::abort();
  return 0;
}
