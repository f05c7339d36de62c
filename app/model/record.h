// The operations every app record offers: value equality and hash, a text form ("Name(field:
// value, ...)"), copies with chosen fields changed and, for records with a JSON form, a reader
// and a writer. A record declares its fields once, in a table in its .cpp (field_table.h).
#pragma once

#include <concepts>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "app/model/enums.h"
#include "app/model/values.h"
#include "engine/common/errors/error.h"

namespace veyra::app::model {

class CredentialStore;

// What readers and writers need beyond the JSON itself.
struct JsonContext {
  // Where secrets go instead of the JSON (the backup target's password).
  CredentialStore* credentials = nullptr;
};

// Payload of a failed read of a value of the wrong kind (or of a missing required value).
struct JsonTypeError {
  std::string key;       // the record key where it happened
  std::string expected;  // "a text", "an integer", ...
  std::string found;     // "null", "a text", ...
};

template <class T>
concept Record = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// Declares the value operations inside a record; the .cpp defines them from the field table.
#define VEYRA_MODEL_VALUE(T)                          \
  static constexpr std::string_view kRecordName = #T; \
  bool operator==(const T& other) const;              \
  std::string ToString() const;                       \
  std::size_t Hash() const

// The value operations plus the JSON reader and writer.
#define VEYRA_MODEL_RECORD(T)                                                           \
  VEYRA_MODEL_VALUE(T);                                                                 \
  static ::veyra::Result<T> fromJson(const ::veyra::app::model::Json& json,             \
                                     const ::veyra::app::model::JsonContext& ctx = {}); \
  ::veyra::app::model::Json toJson(const ::veyra::app::model::JsonContext& ctx = {}) const

template <Record T>
std::string ToString(const T& record) {
  return record.ToString();
}
template <Record T>
std::size_t Hash(const T& record) {
  return record.Hash();
}
template <Record T>
std::ostream& operator<<(std::ostream& os, const T& record) {
  return os << record.ToString();
}

// For unordered containers keyed by records.
struct RecordHasher {
  template <class T>
  std::size_t operator()(const T& v) const {
    return Hash(v);
  }
};

// A copy with chosen fields changed: copyWith(cfg, [](VorneConfig& c) { c.tun.enable = true; }).
// Nested copies are the same step reaching into the nested record. A record may define
// OnCopy(T&) to reset what no copy keeps.
template <class T, class F>
T copyWith(const T& record, F&& change) {
  T copy = record;
  if constexpr (requires { OnCopy(copy); }) OnCopy(copy);
  std::forward<F>(change)(copy);
  return copy;
}

}  // namespace veyra::app::model
