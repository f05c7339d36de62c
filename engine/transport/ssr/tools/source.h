// The one source of chance and time for the ShadowsocksR plug-ins, replaceable so tests pin
// every byte: R(n) from the fast generator, random bytes from the system's cryptographic
// source, and the Unix time from the engine's clock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace veyra::transport::ssr::tools {

class Source {
 public:
  virtual ~Source() = default;
  // A fast (non-cryptographic) 64-bit value.
  virtual std::uint64_t Uint64();
  // R(n): uniform in 0..n-1; n > 0.
  virtual std::uint64_t Intn(std::uint64_t n);
  // Cryptographic random bytes.
  virtual void Read(std::span<std::byte> out);
  // Seconds since the Unix epoch.
  virtual std::int64_t Unix();
};
using SourcePtr = std::shared_ptr<Source>;

// The process-wide default (fast generator, system random, engine clock).
const SourcePtr& DefaultSource();

}  // namespace veyra::transport::ssr::tools
