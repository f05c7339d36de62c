/*
 * Draws random numbers and bytes and reads the clock in whole seconds. Intn takes its values
 * through the virtual Uint64, so overriding Uint64 alone also steers Intn.
 */
#include "engine/transport/ssr/tools/source.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "engine/common/clock/clock.h"
#include "engine/common/utils/uuid.h"

namespace veyra::transport::ssr::tools {

std::uint64_t Source::Uint64() {
  std::uint8_t b[8]{};
  utils::FastRandom(b, sizeof b);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(b[i]) << (8 * i);
  return v;
}

std::uint64_t Source::Intn(std::uint64_t n) {
  // Rejection keeps R(n) uniform for every n.
  const std::uint64_t limit = ~std::uint64_t(0) - (~std::uint64_t(0) % n) - 1;
  // limit + 1 is a multiple of n, so each remainder is equally likely; for n = 10 the six highest
  // 64-bit values are redrawn.
  for (;;) {
    std::uint64_t v = Uint64();
    if (v <= limit) return v % n;
  }
}

void Source::Read(std::span<std::byte> out) {
  if (out.empty()) return;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(out.size())) != 1)
    throw std::runtime_error("system random source failed");
}

std::int64_t Source::Unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count();
}

const SourcePtr& DefaultSource() {
  // Built on the first call, and only once even with concurrent callers.
  static const SourcePtr s = std::make_shared<Source>();
  return s;
}

}  // namespace veyra::transport::ssr::tools
