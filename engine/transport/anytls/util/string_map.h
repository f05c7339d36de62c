// The key=value text map shared by AnyTLS padding schemes and settings frames.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace veyra::transport::anytls::util {

using StringMap = std::map<std::string, std::string>;

// "key=value" entries joined by single line feeds, none after the last.
std::string ToBytes(const StringMap& m);
// Splits at every line feed and each line at its first "="; lines without "=" are dropped, a
// later key replaces an earlier one, and nothing is trimmed (a carriage return stays).
StringMap StringMapFromBytes(std::string_view b);

}  // namespace veyra::transport::anytls::util
