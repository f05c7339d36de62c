// Salamander on arbitrary packets: unmasking never reads or writes out of bounds, and masking
// any packet under a password taken from the input unmasks to the packet.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/transport/hysteria2/salamander.h"

using namespace veyra::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
  Salamander s(std::string_view(reinterpret_cast<const char*>(data), split));
  auto in = std::as_bytes(std::span(data, size));
  if (size >= kSalamanderSaltLen) {
    std::vector<std::byte> out(size - kSalamanderSaltLen);
    if (!s.Deobfuscate(in, out)) std::abort();
  }
  std::vector<std::byte> masked(size + kSalamanderSaltLen), back(size);
  s.Obfuscate(in, masked);
  if (!s.Deobfuscate(masked, back) || (size != 0 && std::memcmp(back.data(), data, size) != 0))
    std::abort();
  return 0;
}
