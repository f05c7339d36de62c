// Hex helpers for the package's tests.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/quic/varint.h"

namespace veyra::quic::testing {

// Two digits make a byte: "4f" gives 4 << 4 | 15 = 0x4f. The `| 0x20` folds upper case to lower. A
// last unpaired digit is dropped, and characters are not checked.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

inline std::string ToHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

}  // namespace veyra::quic::testing
