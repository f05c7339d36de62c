// JSON forms of log levels and events (the log push to the app, configuration values).
#pragma once

#include <nlohmann/json.hpp>

#include "engine/log/log.h"

namespace veyra::log {

inline nlohmann::ordered_json MarshalJSON(LogLevel l) { return std::string(ToString(l)); }

// A JSON string holding a level word; any other value is "invalid mode".
inline Result<LogLevel> UnmarshalJSON(const nlohmann::ordered_json& j) {
  return ParseLogLevel(j.is_string() ? j.get_ref<const std::string&>() : std::string());
}

// {"LogLevel": <level text>, "Payload": <message>}
inline nlohmann::ordered_json MarshalJSON(const Event& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["LogLevel"] = std::string(ToString(e.LogLevel));
  j["Payload"] = e.Payload;
  return j;
}

}  // namespace veyra::log
