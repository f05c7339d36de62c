/*
 * Converts a JSON string or array into a list of strings, rendering array elements one by one and
 * refusing other top-level values.
 */
#include "engine/common/utils/slice.h"

#include "engine/common/errors/gofmt.h"

namespace veyra::utils {

Result<std::vector<std::string>> ToStringSlice(const nlohmann::ordered_json& v) {
  auto text = [](const nlohmann::ordered_json& e) -> std::string {
    switch (e.type()) {
      case nlohmann::ordered_json::value_t::string: return e.get<std::string>();
      case nlohmann::ordered_json::value_t::boolean: return e.get<bool>() ? "true" : "false";
      // Signed and unsigned integers are read separately because a value above the int64 maximum
      // is held as unsigned and would not survive a signed read.
      case nlohmann::ordered_json::value_t::number_integer: return std::to_string(e.get<std::int64_t>());
      case nlohmann::ordered_json::value_t::number_unsigned: return std::to_string(e.get<std::uint64_t>());
      case nlohmann::ordered_json::value_t::number_float: return FormatFloat(e.get<double>(), 'g', -1);
      case nlohmann::ordered_json::value_t::null: return "<nil>";
      // Nested arrays and objects become their compact JSON text, such as [1,2].
      default: return e.dump();
    }
  };
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (v.is_array()) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(text(e));
    return out;
  }
  return Unexpected("value format error, must be string or array");
}

}  // namespace veyra::utils
