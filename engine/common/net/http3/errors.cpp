/*
 * Turns numeric HTTP/3 error codes into readable names and wraps a stream's reset code in an Error
 * whose text uses that name.
 */
#include "engine/common/net/http3/errors.h"

#include <fmt/format.h>

#include <array>

namespace veyra::net::http3 {

std::string CodeName(std::uint64_t code) {
  // Position is the code minus 0x100, so order matters and no entry may be skipped.
  static constexpr std::array<const char*, 17> kNames = {
      "H3_NO_ERROR",           "H3_GENERAL_PROTOCOL_ERROR", "H3_INTERNAL_ERROR",
      "H3_STREAM_CREATION_ERROR", "H3_CLOSED_CRITICAL_STREAM", "H3_FRAME_UNEXPECTED",
      "H3_FRAME_ERROR",        "H3_EXCESSIVE_LOAD",         "H3_ID_ERROR",
      "H3_SETTINGS_ERROR",     "H3_MISSING_SETTINGS",       "H3_REQUEST_REJECTED",
      "H3_REQUEST_CANCELLED",  "H3_REQUEST_INCOMPLETE",     "H3_MESSAGE_ERROR",
      "H3_CONNECT_ERROR",      "H3_VERSION_FALLBACK"};
  // 0x10c gives index 12, H3_REQUEST_CANCELLED; 0x111 is past the end and prints as hex.
  if (code >= 0x100 && code < 0x100 + kNames.size()) return kNames[code - 0x100];
  return fmt::format("H3 error 0x{:x}", code);
}

// The payload keeps the raw code and the side that reset, so neither has to be parsed from the
// text.
Error StreamError(std::uint64_t code, bool remote) {
  return Error::WithPayload(
      fmt::format("http3: stream {}: {}", remote ? "reset by peer" : "reset", CodeName(code)),
      H3Error{code, remote});
}

}  // namespace veyra::net::http3
