// Salamander: every QUIC packet travels as an 8-byte random salt followed by the packet XORed
// with BLAKE2b-256(password ‖ salt), repeated. Anything shorter than the salt, in either
// direction of the wrapped packet connection, is dropped without a word.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "engine/common/net/wrapper.h"

namespace veyra::transport::hysteria2 {

inline constexpr std::size_t kSalamanderSaltLen = 8;

class Salamander {
 public:
  explicit Salamander(std::string_view password);
  // The 32-byte mask for one salt.
  std::array<std::uint8_t, 32> Mask(std::span<const std::uint8_t, kSalamanderSaltLen> salt) const;
  // `out` (in.size() + 8 bytes) = a fresh salt, then `in` masked.
  void Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const;
  // `out` (in.size() - 8 bytes) = the packet; false when `in` is shorter than a salt.
  bool Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const;

 private:
  crypto_generichash_blake2b_state keyed_;  // the password absorbed, ready for a salt
};

// The packet connection of a QUIC endpoint, obfuscated. Reads skip what does not unmask.
class SalamanderPacketConn final : public net::PacketConnWrapper {
 public:
  SalamanderPacketConn(constant::PacketConnPtr up, std::string_view password)
      : PacketConnWrapper(std::move(up)), s_(password) {}

  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override;
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) override;

 private:
  Salamander s_;
};

}  // namespace veyra::transport::hysteria2
