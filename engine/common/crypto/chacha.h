// ChaCha with a chosen number of rounds (20, 12, 8) and HChaCha, for the reduced-round forms no
// Debian library offers. Key streams keep their position across calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veyra::crypto {

// One 64-byte block of ChaCha: `state` is the 16-word input (constants, key, counter, nonce).
void ChaChaBlock(const std::array<std::uint32_t, 16>& state, int rounds, std::byte out[64]);

// HChaCha: a 32-byte subkey from a 32-byte key and 16 nonce bytes.
std::array<std::byte, 32> HChaCha(std::span<const std::byte, 32> key,
                                  std::span<const std::byte, 16> nonce, int rounds);

// A ChaCha key stream. A 12-byte nonce gives the RFC 8439 layout (32-bit counter), an 8-byte
// nonce the original one (64-bit counter).
class ChaChaStream {
 public:
  ChaChaStream(std::span<const std::byte, 32> key, std::span<const std::byte> nonce, int rounds,
               std::uint64_t counter = 0);
  // XORs the next key-stream bytes into `data` in place.
  void XorKeyStream(std::span<std::byte> data);

 private:
  void Refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::byte, 64> block_{};
  std::size_t used_ = 64;
  bool ietf_;
  int rounds_;
};

}  // namespace veyra::crypto
