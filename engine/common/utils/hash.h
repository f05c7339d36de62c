// Process-seeded text hashing and the MD5 content hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::utils {

// Seeded with a random non-zero value drawn at start-up; differs from run to run.
std::uint64_t MapHash(std::string_view s);
// MapHash as 8 bytes, least significant first.
std::array<std::uint8_t, 8> GlobalID(std::string_view s);

class HashType {
 public:
  HashType() = default;
  explicit HashType(const std::array<std::uint8_t, 16>& d) : d_(d) {}
  bool Equal(const HashType& o) const { return d_ == o.d_; }
  std::array<std::uint8_t, 16> Bytes() const { return d_; }
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly 32 hexadecimal digits; "invalid hash length" otherwise.
  Result<void> UnmarshalText(std::string_view text);
  std::array<std::uint8_t, 16> MarshalBinary() const { return d_; }
  Result<void> UnmarshalBinary(std::span<const std::uint8_t> b);
  static constexpr int Len() { return 16; }
  bool IsValid() const;
  bool operator==(const HashType&) const = default;

 private:
  std::array<std::uint8_t, 16> d_{};
};

HashType MakeHash(std::span<const std::byte> data);
HashType MakeHash(std::string_view data);
// 32 lower-case hex digits of the MD5 of `data`.
std::string MD5Hex(std::string_view data);

}  // namespace veyra::utils
