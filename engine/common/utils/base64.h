// Base64 in the four common alphabets and padding forms, with the decoder's usual rules: line
// breaks are skipped, the first bad byte is reported by offset ("illegal base64 data at input
// byte N"), bits left over in a final partial group are ignored.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::utils {

enum class Base64 {
  Std,     // "+/", padded
  RawStd,  // "+/", unpadded
  URL,     // "-_", padded
  RawURL,  // "-_", unpadded
};

Result<std::string> DecodeBase64(std::string_view s, Base64 enc = Base64::Std);
// What DecodeBase64 gives, or on a failure the bytes of the whole groups before the bad one
// (lenient readers of share links use them).
std::string DecodeBase64Prefix(std::string_view s, Base64 enc = Base64::Std);
std::string EncodeBase64(std::string_view in, Base64 enc = Base64::Std);

}  // namespace veyra::utils
