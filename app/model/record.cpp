/*
 * Builds the type errors of the JSON readers in two steps: TypeError records what was expected and
 * found with an empty key, and AtKey fills the key in later. The message is rebuilt from the
 * payload each time, so text and payload agree.
 */
#include "app/model/field_table.h"

namespace veyra::app::model::detail {

std::string_view KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::boolean:
      return "a flag";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a binary value";
  }
}

namespace {
Error MakeTypeError(JsonTypeError e) {
  std::string msg;
  if (!e.key.empty()) msg = "\"" + e.key + "\": ";
  msg += "expected " + e.expected + ", found " + e.found;
  return Error::WithPayload(std::move(msg), std::move(e));
}
}  // namespace

Error TypeError(std::string_view expected, const Json* found) {
  return MakeTypeError({"", std::string(expected), std::string(found ? KindOf(*found) : "null")});
}

// The first key sticks: an error that already has one, or has another payload, comes back
// unchanged, so in repeated calls the innermost key wins.
Error AtKey(const Error& e, std::string_view key) {
  const JsonTypeError* t = e.As<JsonTypeError>();
  if (!t || !t->key.empty()) return e;
  JsonTypeError copy = *t;
  copy.key = std::string(key);
  return MakeTypeError(std::move(copy));
}

}  // namespace veyra::app::model::detail
