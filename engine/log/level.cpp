/*
 * Maps log levels to their words and back. Both directions share the same five words, so whatever
 * ToString gives for a named level parses back to that level.
 */
#include "engine/log/level.h"

#include <cctype>

namespace veyra::log {

std::string_view ToString(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Silent:
      return "silent";
  }
  return "unknown";
}

Result<LogLevel> ParseLogLevel(std::string_view s) {
  std::string lower(s);
  // std::tolower is undefined for negative values, hence the cast through unsigned char for bytes
  // above 0x7f.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "error") return LogLevel::Error;
  if (lower == "warning") return LogLevel::Warning;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "silent") return LogLevel::Silent;
  return Unexpected("invalid mode");
}

}  // namespace veyra::log
