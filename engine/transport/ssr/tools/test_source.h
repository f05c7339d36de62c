// A pinned Source for tests: R(n) answers from a script (then `fallback`, reduced mod n),
// random bytes are a counter pattern, the time is fixed.
#pragma once

#include <deque>

#include "engine/transport/ssr/tools/source.h"

namespace veyra::transport::ssr::tools {

class PinnedSource final : public Source {
 public:
  std::deque<std::uint64_t> intn;  // answers of Intn, in order
  std::uint64_t fallback = 0;
  std::uint64_t u64 = 0x0123456789ABCDEFull;
  std::int64_t unix = 1700000000;
  std::uint8_t next = 0;  // the next random byte

  std::uint64_t Uint64() override { return u64; }
  std::uint64_t Intn(std::uint64_t n) override {
    std::uint64_t v = fallback;
    if (!intn.empty()) {
      v = intn.front();
      intn.pop_front();
    }
    return v % n;
  }
  void Read(std::span<std::byte> out) override {
    for (auto& b : out) b = std::byte(next++);
  }
  std::int64_t Unix() override { return unix; }
};

}  // namespace veyra::transport::ssr::tools
