/*
 * Turns a string map into lines of key=value and back, with no escaping.
 */
#include "engine/transport/anytls/util/string_map.h"

namespace veyra::transport::anytls::util {

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out.append(k).append("=").append(v);
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view b) {
  StringMap m;
  for (;;) {
    auto nl = b.find('\n');
    std::string_view line = b.substr(0, nl);
    // Splits at the first equals sign: "a=b=c" gives key "a" and value "b=c". Lines without one
    // are skipped; a repeated key keeps its last value.
    if (auto eq = line.find('='); eq != std::string_view::npos)
      m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    if (nl == std::string_view::npos) break;
    b.remove_prefix(nl + 1);
  }
  return m;
}

}  // namespace veyra::transport::anytls::util
