// Domain payload normalisation: Unicode lower case, then the lenient IDNA ToASCII form.
#pragma once

#include <string>
#include <string_view>

namespace veyra::rules::common {

// Lower-cases `s` by Unicode rules; invalid UTF-8 bytes become U+FFFD.
std::string ToLowerUnicode(std::string_view s);
// Every label holding non-ASCII characters becomes "xn--" + its Punycode; no mapping, no
// validation, so no input is refused.
std::string ToASCIILenient(std::string_view domain);
// ToLowerUnicode then ToASCIILenient: the stored form of every domain payload.
std::string NormalizeDomain(std::string_view domain);

}  // namespace veyra::rules::common
