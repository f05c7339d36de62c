// The routing mode and the admission status of the tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::tunnel {

// Any other value prints "Unknown" and routes like Rule.
enum class TunnelMode : std::int32_t { Global = 0, Rule = 1, Direct = 2 };

std::string_view ToString(TunnelMode m);
// Case-insensitive "global", "rule" or "direct"; anything else fails with "invalid mode".
Result<TunnelMode> ParseTunnelMode(std::string_view s);
// The JSON (and YAML, which reaches us as the same tree) forms: a string. A value that is not
// a string reads as the empty text, so it fails with "invalid mode" too.
nlohmann::ordered_json ToJSON(TunnelMode m);
Result<TunnelMode> TunnelModeFromJSON(const nlohmann::ordered_json& v);

enum class TunnelStatus : std::int32_t { Suspend = 0, Inner = 1, Running = 2 };

// "suspend", "inner", "running"; "Unknown" for any other value.
std::string_view ToString(TunnelStatus s);

class AtomicStatus {
 public:
  explicit AtomicStatus(TunnelStatus s = TunnelStatus::Suspend)
      : v_(static_cast<std::int32_t>(s)) {}
  TunnelStatus Load() const { return static_cast<TunnelStatus>(v_.load()); }
  void Store(TunnelStatus s) { v_.store(static_cast<std::int32_t>(s)); }
  std::string String() const { return std::string(ToString(Load())); }

 private:
  std::atomic<std::int32_t> v_;
};

}  // namespace veyra::tunnel
