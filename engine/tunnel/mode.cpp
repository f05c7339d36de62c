/*
 * Converts the routing mode and the tunnel status to text, and the mode back from text or JSON.
 * Parsing compares against the output of ToString, so the two directions cannot drift apart.
 */
#include "engine/tunnel/mode.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace veyra::tunnel {

std::string_view ToString(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global:
      return "global";
    case TunnelMode::Rule:
      return "rule";
    case TunnelMode::Direct:
      return "direct";
  }
  // Reached by a value cast from outside the enumerators, such as 5.
  return "Unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view s) {
  std::string lower(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A new mode must be added to this list as well, or its text will not parse.
  for (auto m : {TunnelMode::Global, TunnelMode::Rule, TunnelMode::Direct}) {
    if (lower == ToString(m)) return m;
  }
  return Unexpected(Error::New("invalid mode"));
}

nlohmann::ordered_json ToJSON(TunnelMode m) { return std::string(ToString(m)); }

Result<TunnelMode> TunnelModeFromJSON(const nlohmann::ordered_json& v) {
  return ParseTunnelMode(v.is_string() ? v.get_ref<const std::string&>() : std::string());
}

std::string_view ToString(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend:
      return "suspend";
    case TunnelStatus::Inner:
      return "inner";
    case TunnelStatus::Running:
      return "running";
  }
  return "Unknown";
}

}  // namespace veyra::tunnel
