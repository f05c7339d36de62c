/*
 * Converts the profile's enumerations to and from text. The process-lookup mode is read and named
 * from a table in which a word's position is its enum value, while the other codecs call the parse
 * and name functions of the module that owns the type. Every codec's Parse ends in one helper that
 * writes the output on success alone, so a bad word leaves the field as it was.
 */
#include "engine/config/modes.h"

#include <array>
#include <cctype>

namespace veyra::config {
namespace {

std::string Lower(std::string_view s) {
  std::string l(s);
  // tolower is undefined for negative values other than EOF, and a non-ASCII byte is negative
  // where char is signed; hence the cast.
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

// The sign is tested before the cast to an unsigned type. With three names, 2 gives the last one,
// while 3 and -1 give "unknown".
template <std::size_t N>
std::string_view Pick(const std::array<std::string_view, N>& names, int i) {
  return i >= 0 && static_cast<std::size_t>(i) < N ? names[i] : "unknown";
}

// The order must match the enum's values, since both directions convert by position: "strict" is
// at index 1 and Strict is 1.
constexpr std::array<std::string_view, 3> kFindProcessModes = {"always", "strict", "off"};

}  // namespace

std::string_view ToString(FindProcessMode m) {
  return Pick(kFindProcessModes, static_cast<int>(m));
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view s) {
  std::string l = Lower(s);
  for (std::size_t i = 0; i < kFindProcessModes.size(); ++i)
    if (l == kFindProcessModes[i]) return static_cast<FindProcessMode>(i);
  return Unexpected("invalid find process mode");
}

}  // namespace veyra::config

namespace veyra::structure {
namespace {

template <class T>
Error Store(Result<T> r, T& out) {
  if (!r) return r.error();
  out = *r;
  return {};
}

}  // namespace

Error TextCodec<tunnel::TunnelMode>::Parse(std::string_view t, tunnel::TunnelMode& out) {
  return Store(tunnel::ParseTunnelMode(t), out);
}
std::string TextCodec<tunnel::TunnelMode>::Format(const tunnel::TunnelMode& v) {
  return std::string(tunnel::ToString(v));
}

Error TextCodec<config::FindProcessMode>::Parse(std::string_view t, config::FindProcessMode& out) {
  return Store(config::ParseFindProcessMode(t), out);
}
std::string TextCodec<config::FindProcessMode>::Format(const config::FindProcessMode& v) {
  return std::string(config::ToString(v));
}

Error TextCodec<log::LogLevel>::Parse(std::string_view t, log::LogLevel& out) {
  return Store(log::ParseLogLevel(t), out);
}
std::string TextCodec<log::LogLevel>::Format(const log::LogLevel& v) {
  return std::string(log::ToString(v));
}

Error TextCodec<constant::DNSMode>::Parse(std::string_view t, constant::DNSMode& out) {
  return Store(constant::ParseDNSMode(t), out);
}
std::string TextCodec<constant::DNSMode>::Format(const constant::DNSMode& v) {
  return std::string(constant::ToString(v));
}

Error TextCodec<constant::FilterMode>::Parse(std::string_view t, constant::FilterMode& out) {
  return Store(constant::ParseFilterMode(t), out);
}
std::string TextCodec<constant::FilterMode>::Format(const constant::FilterMode& v) {
  return std::string(constant::ToString(v));
}

}  // namespace veyra::structure
