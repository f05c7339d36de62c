// Small shared routines of the app: its logger, the masking of addresses in log lines, a lenient
// reader of whole numbers and the reader of base64 data addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/engine_views.h"
#include "app/model/values.h"

namespace veyra::app::model {

// Writes "[veyra] " + message to standard output and hands a Log record (level info, the whole
// line as payload) to the installed sink. The app controller installs the sink (and installs
// none in the background service task); before that only the console line is written.
void appLog(std::string_view message);
void SetAppLogSink(std::function<void(const Log&)> sink);

// An address with its host masked to the first 3 characters, "***" and the last 3 when the host
// is longer than 6 characters. A text that is not an address comes back as it is when it has at
// most 10 characters, else as its first 10 characters and "...".
std::string maskText(std::string_view text);

// null gives none; integers as they are; real numbers and numeric texts rounded half away from
// zero; anything else (or a value without an integer, such as NaN) gives none.
std::optional<std::int64_t> roundToIntOrNull(const Json& value);

// The bytes after the first "base64," up to the end of that line, decoded as standard base64;
// none when there is no such part, it is empty or it is not valid base64.
std::optional<std::vector<std::uint8_t>> decodeDataUriBase64(std::string_view text);

}  // namespace veyra::app::model
