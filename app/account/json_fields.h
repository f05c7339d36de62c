// The one strict reader of panel JSON objects: each getter checks the kind of one key, and the
// first key of a wrong kind (or a required key that is missing or null) becomes the reader's
// error, which names the key. Later getters then give their defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/values.h"
#include "engine/common/errors/error.h"

namespace veyra::app::account {

using Json = model::Json;

class JsonFields {
 public:
  // A value that is not an object fails at once ("<what> is not an object").
  JsonFields(const Json& value, std::string_view what);

  std::optional<std::string> text(std::string_view key);
  std::string requiredText(std::string_view key);
  std::optional<std::int64_t> whole(std::string_view key);
  std::int64_t requiredWhole(std::string_view key);
  std::optional<double> number(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  // The object under `key`, or none; a present value of another kind fails.
  const Json* object(std::string_view key);
  // A list of texts; a list element of another kind fails.
  std::optional<std::vector<std::string>> texts(std::string_view key);
  // The raw value (null when absent); any kind is accepted.
  const Json& any(std::string_view key) const;
  // Fails the read with `message` unless it failed already.
  void fail(std::string message);

  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }

 private:
  const Json* Present(std::string_view key) const;
  // The value of `key` as T when `is` accepts it; a present value it refuses fails the read.
  template <class T, class Is>
  std::optional<T> Typed(std::string_view key, std::string_view kind, Is is) {
    const Json* v = Present(key);
    if (!v) return std::nullopt;
    if (!is(*v)) {
      WrongKind(key, kind);
      return std::nullopt;
    }
    return v->get<T>();
  }
  void WrongKind(std::string_view key, std::string_view kind);

  const Json& value_;
  std::optional<Error> error_;
};

// A JSON value's text form: a text as it is, anything else as JSON.
std::string textForm(const Json& value);

}  // namespace veyra::app::account
