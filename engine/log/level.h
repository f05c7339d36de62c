// Log levels with their fixed text forms (configuration, JSON, the log stream).
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::log {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string_view ToString(LogLevel l);
// Case-insensitive level word; "invalid mode" for anything else.
Result<LogLevel> ParseLogLevel(std::string_view s);

}  // namespace veyra::log
