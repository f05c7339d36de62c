// Per-datagram obfuscation of Hysteria's QUIC packets: XPlus (a fresh salt and a key stream
// from SHA-256 of the key and salt) or the identity.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace veyra::transport::hysteria::obfs {

// Shared by the reading and writing paths of a connection; holds no state that changes.
class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Writes the obfuscated `in` into `out`; its length, 0 when `out` cannot hold it.
  virtual std::size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
  // Writes the plain form of `in` into `out`; its length, or 0 when `in` is not acceptable
  // (the datagram is dropped).
  virtual std::size_t Deobfuscate(std::span<const std::byte> in,
                                  std::span<std::byte> out) const = 0;
  // What Obfuscate adds to every datagram.
  virtual std::size_t Overhead() const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

inline constexpr std::size_t kXPlusSaltLen = 16;

class XPlusObfuscator final : public Obfuscator {
 public:
  explicit XPlusObfuscator(std::vector<std::byte> key) : Key(std::move(key)) {}
  std::size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  std::size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  std::size_t Overhead() const override { return kXPlusSaltLen; }
  // Obfuscate with a given salt (tests and the fixture server).
  std::size_t ObfuscateWithSalt(std::span<const std::byte, kXPlusSaltLen> salt,
                                std::span<const std::byte> in, std::span<std::byte> out) const;

  const std::vector<std::byte> Key;
};

// Copies as much as both buffers allow; refuses a plain datagram longer than the output.
class DummyObfuscator final : public Obfuscator {
 public:
  std::size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  std::size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  std::size_t Overhead() const override { return 0; }
};

}  // namespace veyra::transport::hysteria::obfs
