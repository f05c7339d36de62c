/*
 * Reads typed fields out of one JSON object and remembers the first failure. Getters look keys up
 * through Present(), which finds nothing once an error is set, so a caller can read all its fields
 * in a row and test ok() once at the end. The reader keeps a reference to the value, which must
 * outlive it and the pointers it hands out.
 */
#include "app/account/json_fields.h"

namespace veyra::app::account {
namespace {
const Json& Null() {
  // Static, so any() can return a reference to it for an absent key.
  static const Json null;
  return null;
}
}  // namespace

JsonFields::JsonFields(const Json& value, std::string_view what) : value_(value) {
  if (!value.is_object()) error_ = Error::New(std::string(what) + " is not an object");
}

const Json* JsonFields::Present(std::string_view key) const {
  if (error_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  // An explicit null counts as missing.
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::WrongKind(std::string_view key, std::string_view kind) {
  fail("\"" + std::string(key) + "\" is not " + std::string(kind));
}

void JsonFields::fail(std::string message) {
  // Keeps the first failure; later ones are dropped.
  if (!error_) error_ = Error::New(std::move(message));
}

std::optional<std::string> JsonFields::text(std::string_view key) {
  return Typed<std::string>(key, "a text", [](const Json& v) { return v.is_string(); });
}

std::string JsonFields::requiredText(std::string_view key) {
  // Reports only a missing key; a present one of the wrong kind gets its error from text().
  if (!error_ && !Present(key)) fail("\"" + std::string(key) + "\" is required");
  return text(key).value_or("");
}

std::optional<std::int64_t> JsonFields::whole(std::string_view key) {
  const Json* v = Present(key);
  if (!v) return std::nullopt;
  // Refuses 1.0, which is stored as a float, and unsigned values such as 9223372036854775808,
  // which would not fit the signed result.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
    return v->get<std::int64_t>();
  WrongKind(key, "a whole number");
  return std::nullopt;
}

std::int64_t JsonFields::requiredWhole(std::string_view key) {
  if (!error_ && !Present(key)) fail("\"" + std::string(key) + "\" is required");
  return whole(key).value_or(0);
}

std::optional<double> JsonFields::number(std::string_view key) {
  return Typed<double>(key, "a number", [](const Json& v) { return v.is_number(); });
}

std::optional<bool> JsonFields::boolean(std::string_view key) {
  return Typed<bool>(key, "a bool", [](const Json& v) { return v.is_boolean(); });
}

const Json* JsonFields::object(std::string_view key) {
  const Json* v = Present(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    WrongKind(key, "an object");
    return nullptr;
  }
  return v;
}

std::optional<std::vector<std::string>> JsonFields::texts(std::string_view key) {
  const Json* v = Present(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    WrongKind(key, "a list");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      WrongKind(key, "a list of texts");
      // One bad element discards the whole list.
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

const Json& JsonFields::any(std::string_view key) const {
  const Json* v = Present(key);
  return v ? *v : Null();
}

std::string textForm(const Json& value) {
  // The text "5" and the number 5 both give 5, as a text loses its quotes.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace veyra::app::account
