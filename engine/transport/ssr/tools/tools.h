// Primitives the ShadowsocksR plug-ins share: digests, checksums and the xorshift128+ generator
// whose output the server reproduces from the same seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veyra::transport::ssr::tools {

std::vector<std::byte> HmacMD5(std::span<const std::byte> key, std::span<const std::byte> data);
std::vector<std::byte> HmacSHA1(std::span<const std::byte> key, std::span<const std::byte> data);
std::vector<std::byte> MD5Sum(std::span<const std::byte> data);
std::vector<std::byte> SHA1Sum(std::span<const std::byte> data);

// CRC-32 (IEEE) and Adler-32, each continuing from `prev` (their start values by default).
std::uint32_t CRC32(std::span<const std::byte> data, std::uint32_t prev = 0);
std::uint32_t Adler32(std::span<const std::byte> data, std::uint32_t prev = 1);

struct XorShift128Plus {
  std::array<std::uint64_t, 2> s{};

  std::uint64_t Next();
  // The first 16 bytes of `seed` (zero-extended) as two little-endian words.
  void InitFromBin(std::span<const std::byte> seed);
  // As InitFromBin with bytes 0-1 replaced by the low 16 bits of `length` (little-endian),
  // then four steps discarded.
  void InitFromBinAndLength(std::span<const std::byte> seed, std::size_t length);
};

// Little- and big-endian stores into a byte vector.
inline void PutLE16(std::vector<std::byte>& v, std::uint16_t x) {
  v.push_back(std::byte(x & 0xFF));
  v.push_back(std::byte(x >> 8));
}
inline void PutLE32(std::vector<std::byte>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(std::byte((x >> (8 * i)) & 0xFF));
}
inline void PutBE16(std::vector<std::byte>& v, std::uint16_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xFF));
}
inline void PutBE32(std::vector<std::byte>& v, std::uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(std::byte((x >> (8 * i)) & 0xFF));
}
inline std::uint16_t BE16(const std::byte* p) {
  return std::uint16_t((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}
inline std::uint16_t LE16(const std::byte* p) {
  return std::uint16_t((std::to_integer<unsigned>(p[1]) << 8) | std::to_integer<unsigned>(p[0]));
}
inline std::uint32_t LE32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}

}  // namespace veyra::transport::ssr::tools
