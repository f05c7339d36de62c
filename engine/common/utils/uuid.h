// UUIDs: random (v4), name-based (v5), time-ordered (v6), and the text-or-name mapping.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::utils {

class UUID {
 public:
  UUID() = default;
  explicit UUID(const std::array<std::uint8_t, 16>& b) : b_(b) {}
  // 32 hex digits, the hyphenated 36-character form, either in braces, or after "urn:uuid:".
  static std::optional<UUID> Parse(std::string_view s);
  const std::array<std::uint8_t, 16>& Bytes() const { return b_; }
  int Version() const { return b_[6] >> 4; }
  bool IsNil() const;
  std::string String() const;  // 36 lower-case characters with hyphens
  auto operator<=>(const UUID&) const = default;

 private:
  std::array<std::uint8_t, 16> b_{};
};

UUID NewUUIDV4();
UUID NewUUIDV5(const UUID& ns, std::string_view name);
UUID NewUUIDV6();
// The text itself when it is a UUID, else the v5 UUID of the text in the all-zero namespace.
Result<UUID> UUIDMap(std::string_view s);

// Fills `buf` from the engine's fast (non-cryptographic) random source.
void FastRandom(std::uint8_t* buf, std::size_t n);

}  // namespace veyra::utils
