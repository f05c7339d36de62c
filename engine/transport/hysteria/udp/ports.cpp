/*
 * Turns a port list into numbers by cutting it at commas and reading each entry as a port or a
 * range; the first bad entry fails the whole list.
 */
#include "engine/transport/hysteria/udp/ports.h"

#include <optional>

namespace veyra::transport::hysteria::udp {

namespace {

std::optional<std::uint16_t> Port(std::string_view s) {
  // Five digits keep v at 99999 or less, so it cannot overflow before the range check.
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<std::vector<std::uint16_t>> ParsePorts(std::string_view s) {
  std::vector<std::uint16_t> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = s.find(',', start);
    const std::string_view entry =
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (const std::size_t dash = entry.find('-'); dash != std::string_view::npos) {
      const auto lo = Port(entry.substr(0, dash));
      const auto hi = Port(entry.substr(dash + 1));  // a second dash makes this fail
      if (!lo || !hi) return Unexpected("invalid port range");
      // Held in 32 bits because a 16-bit counter would wrap from 65535 to 0 and never end the
      // loop.
      const std::uint32_t a = std::min(*lo, *hi), b = std::max(*lo, *hi);
      for (std::uint32_t p = a; p <= b; ++p) out.push_back(static_cast<std::uint16_t>(p));
    } else {
      const auto p = Port(entry);
      if (!p) return Unexpected("invalid port");
      out.push_back(*p);
    }
    // Tested after the entry is parsed, so "443," still yields an empty last entry, which fails.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Unexpected("invalid port");
  return out;
}

}  // namespace veyra::transport::hysteria::udp
