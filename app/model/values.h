// Field kinds of the app's records that the standard library does not offer as they are needed:
// an immutable JSON value, a JSON number kept as read, a moment with its UTC-or-local kind, and
// insertion-ordered maps and sets whose equality ignores order.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::app::model {

using Json = nlohmann::ordered_json;

// A combination step for field hashes (order-dependent).
inline std::size_t HashCombine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Any JSON value, held unchanged and shared; equality and hash are deep and ignore the order of
// object keys. Default: JSON null.
class JsonValue {
 public:
  JsonValue();
  JsonValue(Json value);  // NOLINT: a JSON value converts implicitly
  const Json& Get() const;
  bool IsNull() const;
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::shared_ptr<const Json> value_;
};
std::string ToString(const JsonValue& v);  // compact JSON text
std::size_t Hash(const JsonValue& v);
// Deep equality and hash of JSON values, insensitive to the order of object keys.
bool JsonEqual(const Json& a, const Json& b);
std::size_t JsonHash(const Json& v);

// A JSON number held as it was read, whole or real; compares by numeric value.
class Number {
 public:
  Number() = default;
  Number(std::int64_t v) : value_(v) {}  // NOLINT
  Number(double v) : value_(v) {}        // NOLINT
  bool IsInteger() const { return std::holds_alternative<std::int64_t>(value_); }
  double AsDouble() const;
  std::int64_t AsInt() const;  // a real number cut toward zero, clamped to 64 bits
  friend bool operator==(const Number& a, const Number& b);

 private:
  std::variant<std::int64_t, double> value_{std::int64_t{0}};
};
std::string ToString(const Number& v);
std::size_t Hash(const Number& v);

// A moment (microseconds since the Unix epoch) and whether it is UTC or local time.
struct DateTime {
  std::int64_t microsSinceEpoch = 0;
  bool isUtc = false;

  static DateTime Now();  // local time
  // ISO 8601: date, "T" (or a blank), time with an optional fraction, then "Z", a numeric
  // offset (both give UTC) or nothing (local time).
  static Result<DateTime> Parse(std::string_view text);
  // Year, month, day, "T", time, three digits of milliseconds, three more of microseconds when
  // they are not zero, "Z" for UTC only.
  std::string ToIso() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};
std::string ToString(const DateTime& v);
std::size_t Hash(const DateTime& v);

// Held and stored as whole microseconds.
using Duration = std::chrono::microseconds;

// A map from text to V that keeps insertion order; equality ignores the order of entries.
template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) Set(e.first, e.second);
  }
  // Replaces the value of an existing key in place, else appends.
  void Set(std::string key, V value) {
    for (auto& e : entries_)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  const V* Find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.entries_) {
      const V* other = b.Find(k);
      if (!other || !(*other == v)) return false;
    }
    return true;
  }

 private:
  std::vector<Entry> entries_;
};

// A set that keeps the order of first insertion; equality ignores order.
template <class T>
class OrderedSet {
 public:
  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> items) {
    for (const auto& i : items) Insert(i);
  }
  bool Insert(T item) {
    if (Contains(item)) return false;
    items_.push_back(std::move(item));
    return true;
  }
  bool Contains(const T& item) const {
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  friend bool operator==(const OrderedSet& a, const OrderedSet& b) {
    if (a.size() != b.size()) return false;
    for (const auto& i : a.items_)
      if (!b.Contains(i)) return false;
    return true;
  }

 private:
  std::vector<T> items_;
};

}  // namespace veyra::app::model
