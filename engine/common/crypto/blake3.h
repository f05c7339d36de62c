// BLAKE3 (hash, keyed hash, key derivation) in portable code: Debian ships no C library of it.
// Used for the 2022 Shadowsocks subkeys, so inputs are short and one thread is enough.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace veyra::crypto {

class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  // Keyed hashing with a 32-byte key.
  static Blake3 Keyed(std::span<const std::byte, 32> key);
  // The key-derivation mode: feed the key material, then Finalize.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const std::byte> in);
  // Any output length (the extendable output); the state is left unchanged.
  void Finalize(std::span<std::byte> out) const;

 private:
  struct Output {
    std::array<std::uint32_t, 8> cv;
    std::array<std::uint32_t, 16> block;
    std::uint64_t counter;
    std::uint32_t blockLen;
    std::uint32_t flags;
    std::array<std::uint32_t, 8> ChainingValue() const;
  };
  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  Output ChunkOutput() const;
  void ResetChunk(std::uint64_t counter);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  // The chunk in progress.
  std::array<std::uint32_t, 8> cv_;
  std::uint64_t chunkCounter_ = 0;
  std::array<std::byte, 64> buf_{};
  std::size_t bufLen_ = 0;
  std::size_t blocksCompressed_ = 0;
  // Subtree chaining values; at most 54 for 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stackLen_ = 0;
};

// One-shot forms.
void Blake3Hash(std::span<const std::byte> in, std::span<std::byte> out);
void Blake3DeriveKey(std::string_view context, std::span<const std::byte> material,
                     std::span<std::byte> out);

}  // namespace veyra::crypto
