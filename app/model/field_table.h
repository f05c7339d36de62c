// The declarative field tables behind the record operations; included by the records' .cpp files
// only. A record lists its fields once:
//
//   VEYRA_MODEL_FIELDS(Tun, F("enable", &Tun::enable), F("dnsHijack", "dns-hijack",
//   &Tun::dnsHijack)); VEYRA_MODEL_RECORD_IMPL(Tun)
//
// and equality, hash, text form, reader and writer follow from the table in field order. The
// reader starts from a default-constructed record, so the member initialisers are the defaults.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/model/record.h"

namespace veyra::app::model {

// Bits to be combined with |, so a field may carry several: kRequired | kSecret is 33. A field
// with no flags is optional in JSON and keeps its default when the key is missing or null.
enum FieldFlag : unsigned {
  kRequired = 1,    // a missing or null key fails the read
  kNoJson = 2,      // neither read nor written
  kNoEquality = 4,  // left out of equality and hash
  kLenient = 8,     // an object or array that fails to read gives the default as a whole
  kFallback = 16,   // any value that fails to read gives the default
  // Only the text form is affected: toJson still writes the real value, and equality and hash
  // still use it.
  kSecret = 32,     // the text form hides the value
};

// One row of a record's table. It ties a member pointer to its names and flags, so the templates
// below can handle a field without knowing the record. The names are views, so they must outlive
// the table, as string literals do.
template <class T, class M>
struct FieldSpec {
  using Record = T;
  using Member = M;
  std::string_view name;  // the field name of the text form
  std::string_view key;   // the JSON key
  M T::*member;
  unsigned flags = 0;
  // A custom JSON form. The reader gets nullptr for a missing or null key; a writer that returns
  // no value leaves the key out.
  Result<void> (*read)(const Json* value, M& out, const JsonContext& ctx) = nullptr;
  // With a custom reader or writer the field's Codec is not used in that direction. Leaving one of
  // the two null keeps the Codec for that side only.
  std::optional<Json> (*write)(const M& value, const JsonContext& ctx) = nullptr;

  // Returns a changed copy, so it can be chained onto F(...) inside the constexpr table. Passing
  // nullptr for one side leaves that side to the Codec.
  constexpr FieldSpec With(Result<void> (*r)(const Json*, M&, const JsonContext&),
                           std::optional<Json> (*w)(const M&, const JsonContext&)) const {
    FieldSpec f = *this;
    f.read = r;
    f.write = w;
    return f;
  }
};

// For fields whose JSON key is the same as the member's text name. Use the overload below when
// they differ, as with dnsHijack and "dns-hijack".
template <class T, class M>
constexpr FieldSpec<T, M> F(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, name, member, flags};
}
template <class T, class M>
constexpr FieldSpec<T, M> F(std::string_view name, std::string_view key, M T::*member,
                            unsigned flags = 0) {
  return {name, key, member, flags};
}

namespace detail {

// The primary template is never defined, so using a record operation on a type without a field
// table fails to compile instead of giving an empty record.
template <class T>
struct Schema;  // specialised by VEYRA_MODEL_FIELDS

std::string_view KindOf(const Json& j);
// Builds the error for a value of the wrong kind. MissingValue passes nullptr as found when there
// is no value at all.
Error TypeError(std::string_view expected, const Json* found);
// The same error with the record key filled in, when it has none yet.
Error AtKey(const Error& e, std::string_view key);

template <class M>
struct Codec;
// Declared ahead because the optional codec takes its own kind from that of its element.
template <class M>
constexpr std::string_view KindName();

// Value codecs per field kind. The primary one covers kinds without a JSON form: text, equality
// and hash found by argument-dependent lookup.
template <class M>
struct Codec {
  // There is no Read or Write here, so a field of such a type compiles only while JSON is not
  // generated for its record or the field is given custom functions for both directions.
  static void Text(std::string& out, const M& v) { out += ToString(v); }
  static bool Equal(const M& a, const M& b) { return a == b; }
  static std::size_t HashOf(const M& v) { return Hash(v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kKind = "a text";
  static Result<void> Read(const Json& j, std::string& out, const JsonContext&) {
    if (!j.is_string()) return Unexpected(TypeError(kKind, &j));
    out = j.get<std::string>();
    return {};
  }
  static Json Write(const std::string& v, const JsonContext&) { return v; }
  static void Text(std::string& out, const std::string& v) { out += v; }
  static bool Equal(const std::string& a, const std::string& b) { return a == b; }
  static std::size_t HashOf(const std::string& v) { return std::hash<std::string>{}(v); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view kKind = "an integer";
  // Any JSON number; a real one is cut toward zero (and clamped to the 64-bit range).
  static Result<void> Read(const Json& j, std::int64_t& out, const JsonContext&) {
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
    // and a plain conversion would wrap those above the signed maximum. Here they are clamped to
    // it instead.
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      out = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(u);
    } else if (j.is_number_integer()) {
      out = j.get<std::int64_t>();
    } else if (j.is_number_float()) {
      // Truncation drops the fraction on either side of zero: 2.9 gives 2 and -2.9 gives -2.
      double d = std::trunc(j.get<double>());
      // The bound is 2^63, one more than the largest int64. That largest value has no exact
      // double, and casting 2^63 itself would be undefined, so the test has to be >= and come
      // before the cast.
      if (d >= 9.2233720368547758e18)
        out = std::numeric_limits<std::int64_t>::max();
      else if (d <= -9.2233720368547758e18)
        out = std::numeric_limits<std::int64_t>::min();
      else
        out = static_cast<std::int64_t>(d);
    } else {
      return Unexpected(TypeError(kKind, &j));
    }
    return {};
  }
  static Json Write(std::int64_t v, const JsonContext&) { return v; }
  static void Text(std::string& out, std::int64_t v) { out += std::to_string(v); }
  static bool Equal(std::int64_t a, std::int64_t b) { return a == b; }
  static std::size_t HashOf(std::int64_t v) { return std::hash<std::int64_t>{}(v); }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kKind = "a number";
  static Result<void> Read(const Json& j, double& out, const JsonContext&) {
    if (!j.is_number()) return Unexpected(TypeError(kKind, &j));
    out = j.get<double>();
    return {};
  }
  static Json Write(double v, const JsonContext&) { return v; }
  // Goes through the JSON printer, so the text matches what toJson would show: 1.0 prints as
  // "1.0", not "1.000000" as std::to_string would give.
  static void Text(std::string& out, double v) { out += Json(v).dump(); }
  static bool Equal(double a, double b) { return a == b; }
  static std::size_t HashOf(double v) { return std::hash<double>{}(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kKind = "a flag";
  static Result<void> Read(const Json& j, bool& out, const JsonContext&) {
    if (!j.is_boolean()) return Unexpected(TypeError(kKind, &j));
    out = j.get<bool>();
    return {};
  }
  static Json Write(bool v, const JsonContext&) { return v; }
  static void Text(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool Equal(bool a, bool b) { return a == b; }
  static std::size_t HashOf(bool v) { return std::hash<bool>{}(v); }
};

template <>
struct Codec<Number> {
  static constexpr std::string_view kKind = "a number";
  static Result<void> Read(const Json& j, Number& out, const JsonContext&) {
    // The real form is checked first to keep the two kinds of number apart: 5.0 is handed on as a
    // double and 5 as an integer.
    if (j.is_number_float())
      out = Number(j.get<double>());
    else if (j.is_number())
      out = Number(j.get<std::int64_t>());
    else
      return Unexpected(TypeError(kKind, &j));
    return {};
  }
  static Json Write(const Number& v, const JsonContext&) {
    // Keeps whole numbers whole in the output: an integer 5 is written as 5, not 5.0.
    return v.IsInteger() ? Json(v.AsInt()) : Json(v.AsDouble());
  }
  static void Text(std::string& out, const Number& v) { out += ToString(v); }
  static bool Equal(const Number& a, const Number& b) { return a == b; }
  static std::size_t HashOf(const Number& v) { return Hash(v); }
};

template <>
struct Codec<JsonValue> {
  static constexpr std::string_view kKind = "a JSON value";
  static Result<void> Read(const Json& j, JsonValue& out, const JsonContext&) {
    // Takes any JSON value and so has no failure path. In a record field a null never gets this
    // far, since ReadField treats it as missing.
    out = JsonValue(j);
    return {};
  }
  static Json Write(const JsonValue& v, const JsonContext&) { return v.Get(); }
  static void Text(std::string& out, const JsonValue& v) { out += ToString(v); }
  static bool Equal(const JsonValue& a, const JsonValue& b) { return a == b; }
  static std::size_t HashOf(const JsonValue& v) { return Hash(v); }
};

template <>
struct Codec<DateTime> {
  static constexpr std::string_view kKind = "a date-time text";
  static Result<void> Read(const Json& j, DateTime& out, const JsonContext&) {
    if (!j.is_string()) return Unexpected(TypeError(kKind, &j));
    // get_ref borrows the string without copying it, but throws when the value is not a string, so
    // the check above must come first.
    auto r = DateTime::Parse(j.get_ref<const std::string&>());
    if (!r) return Unexpected(r.error());
    out = *r;
    return {};
  }
  static Json Write(const DateTime& v, const JsonContext&) { return v.ToIso(); }
  static void Text(std::string& out, const DateTime& v) { out += v.ToIso(); }
  static bool Equal(const DateTime& a, const DateTime& b) { return a == b; }
  static std::size_t HashOf(const DateTime& v) { return Hash(v); }
};

template <>
struct Codec<Duration> {
  static constexpr std::string_view kKind = "a number of microseconds";
  static Result<void> Read(const Json& j, Duration& out, const JsonContext& ctx) {
    std::int64_t us;
    // Borrows the integer rules, so 1.5 is read as 1 microsecond, but replaces the error so that
    // the message asks for microseconds and not just for an integer.
    if (auto r = Codec<std::int64_t>::Read(j, us, ctx); !r) return Unexpected(TypeError(kKind, &j));
    out = Duration(us);
    return {};
  }
  static Json Write(Duration v, const JsonContext&) { return v.count(); }
  // H:MM:SS.ffffff
  static void Text(std::string& out, Duration v) {
    std::int64_t us = v.count();
    // The sign is written once and removed before the split, because / and % on a negative count
    // would put a minus in front of several parts.
    if (us < 0) {
      out += '-';
      us = -us;
    }
    char buf[64];
    // Hours are not wrapped into days, while minutes and seconds are taken modulo 60. For example,
    // 90061000001 microseconds prints as 25:01:01.000001.
    std::snprintf(
        buf, sizeof buf, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(us / 3600000000LL),
        static_cast<long long>(us / 60000000LL % 60), static_cast<long long>(us / 1000000LL % 60),
        static_cast<long long>(us % 1000000LL));
    out += buf;
  }
  static bool Equal(Duration a, Duration b) { return a == b; }
  static std::size_t HashOf(Duration v) { return std::hash<std::int64_t>{}(v.count()); }
};

template <ModelEnum E>
struct Codec<E> {
  static constexpr std::string_view kKind = "a text";
  static Result<void> Read(const Json& j, E& out, const JsonContext&) {
    // A value that is not a string is turned into its JSON text and looked up like any other, so a
    // stray 3 is reported as `3` along with the list of supported values, not as a wrong kind.
    std::string text = j.is_string() ? j.get<std::string>() : j.dump();
    auto v = FromWireText<E>(text);
    if (!v) return Unexpected(v.error());
    out = *v;
    return {};
  }
  // JSON carries the wire text, such as "fake-ip", while Text below gives the "DnsMode.fakeIp"
  // form. Only the former can be read back.
  static Json Write(E v, const JsonContext&) { return std::string(WireText(v)); }
  static void Text(std::string& out, E v) { out += ToString(v); }
  static bool Equal(E a, E b) { return a == b; }
  static std::size_t HashOf(E v) { return Hash(v); }
};

template <class M>
struct Codec<std::optional<M>> {
  // Reports the element's kind, so errors name what a present value should be, and the kind
  // comparison for kLenient in ReadField works the same as for a plain M.
  static constexpr std::string_view kKind = KindName<M>();
  static Result<void> Read(const Json& j, std::optional<M>& out, const JsonContext& ctx) {
    // Reached for elements of arrays and maps. For a record field ReadField handles null earlier
    // and keeps the default, so a null there does not clear an optional whose default is set.
    if (j.is_null()) {
      out.reset();
      return {};
    }
    M v{};
    if (auto r = Codec<M>::Read(j, v, ctx); !r) return r;
    out = std::move(v);
    return {};
  }
  static Json Write(const std::optional<M>& v, const JsonContext& ctx) {
    // An empty optional is written as null and its key stays in the object. Leaving the key out
    // takes a custom writer.
    return v ? Json(Codec<M>::Write(*v, ctx)) : Json();
  }
  static void Text(std::string& out, const std::optional<M>& v) {
    if (v)
      Codec<M>::Text(out, *v);
    else
      out += "null";
  }
  static bool Equal(const std::optional<M>& a, const std::optional<M>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both sides agree on having a value by now, so an empty a means that b is empty too.
    return !a || Codec<M>::Equal(*a, *b);
  }
  static std::size_t HashOf(const std::optional<M>& v) {
    return v ? HashCombine(1, Codec<M>::HashOf(*v)) : 0x6e756c6c;
  }
};

template <class M>
struct Codec<std::vector<M>> {
  static constexpr std::string_view kKind = "an array";
  static Result<void> Read(const Json& j, std::vector<M>& out, const JsonContext& ctx) {
    if (!j.is_array()) return Unexpected(TypeError("an array", &j));
    // Elements are collected aside and moved over at the end, so one bad element fails the whole
    // array and leaves out as it was.
    std::vector<M> items;
    items.reserve(j.size());
    for (const auto& e : j) {
      M v{};
      if (auto r = Codec<M>::Read(e, v, ctx); !r) return r;
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return {};
  }
  static Json Write(const std::vector<M>& v, const JsonContext& ctx) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(Codec<M>::Write(e, ctx));
    return arr;
  }
  static void Text(std::string& out, const std::vector<M>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<M>::Text(out, v[i]);
    }
    out += ']';
  }
  static bool Equal(const std::vector<M>& a, const std::vector<M>& b) {
    // The sizes must match before the loop, which indexes b by the length of a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!Codec<M>::Equal(a[i], b[i])) return false;
    return true;
  }
  static std::size_t HashOf(const std::vector<M>& v) {
    std::size_t h = 0x1157;
    // Each step feeds the previous hash into the next, so the order of elements counts, as it does
    // in Equal.
    for (const auto& e : v) h = HashCombine(h, Codec<M>::HashOf(e));
    return h;
  }
};

template <class M>
struct Codec<OrderedMap<M>> {
  static constexpr std::string_view kKind = "an object";
  static Result<void> Read(const Json& j, OrderedMap<M>& out, const JsonContext& ctx) {
    if (!j.is_object()) return Unexpected(TypeError("an object", &j));
    // As with arrays, the first entry that fails discards the whole map and out is not touched.
    OrderedMap<M> map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      M v{};
      if (auto r = Codec<M>::Read(*it, v, ctx); !r) return r;
      map.Set(it.key(), std::move(v));
    }
    out = std::move(map);
    return {};
  }
  static Json Write(const OrderedMap<M>& v, const JsonContext& ctx) {
    Json obj = Json::object();
    for (const auto& [k, e] : v) obj[k] = Codec<M>::Write(e, ctx);
    return obj;
  }
  static void Text(std::string& out, const OrderedMap<M>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      out += k;
      out += ": ";
      Codec<M>::Text(out, e);
    }
    out += '}';
  }
  static bool Equal(const OrderedMap<M>& a, const OrderedMap<M>& b) {
    // With equal sizes it is enough to find each key of a in b with an equal value. The order of
    // entries plays no part, so {x: 1, y: 2} equals {y: 2, x: 1}.
    if (a.size() != b.size()) return false;
    for (const auto& [k, e] : a) {
      const M* o = b.Find(k);
      if (!o || !Codec<M>::Equal(e, *o)) return false;
    }
    return true;
  }
  // A sum of entry hashes: independent of entry order, like equality.
  static std::size_t HashOf(const OrderedMap<M>& v) {
    std::size_t h = 0x3a9;
    // The key is mixed with its own value before adding, so swapping the values of two keys
    // normally changes the sum.
    for (const auto& [k, e] : v) h += HashCombine(std::hash<std::string>{}(k), Codec<M>::HashOf(e));
    return h;
  }
};

template <class M>
struct Codec<OrderedSet<M>> {
  static constexpr std::string_view kKind = "an array";
  static Result<void> Read(const Json& j, OrderedSet<M>& out, const JsonContext& ctx) {
    if (!j.is_array()) return Unexpected(TypeError("an array", &j));
    OrderedSet<M> set;
    for (const auto& e : j) {
      M v{};
      if (auto r = Codec<M>::Read(e, v, ctx); !r) return r;
      // The set may end up shorter than the array, as repeated elements are left to Insert.
      set.Insert(std::move(v));
    }
    out = std::move(set);
    return {};
  }
  static Json Write(const OrderedSet<M>& v, const JsonContext& ctx) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(Codec<M>::Write(e, ctx));
    return arr;
  }
  static void Text(std::string& out, const OrderedSet<M>& v) {
    out += '{';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      Codec<M>::Text(out, e);
    }
    out += '}';
  }
  static bool Equal(const OrderedSet<M>& a, const OrderedSet<M>& b) { return a == b; }
  static std::size_t HashOf(const OrderedSet<M>& v) {
    std::size_t h = 0x5e7;
    // A plain sum gives the same result in whatever order the elements were inserted, so two sets
    // holding the same elements hash alike.
    for (const auto& e : v) h += Codec<M>::HashOf(e);
    return h;
  }
};

// Nested records that have a JSON form. A record that declares no fromJson does not match and uses
// the primary codec, which has no Read or Write.
template <Record M>
requires requires(const Json& j) { M::fromJson(j); }
struct Codec<M> {
  static constexpr std::string_view kKind = "an object";
  static Result<void> Read(const Json& j, M& out, const JsonContext& ctx) {
    // Checked here as well as in ReadRecord, so a hand-written fromJson is only ever handed an
    // object when called for a nested field.
    if (!j.is_object()) return Unexpected(TypeError("an object", &j));
    auto r = M::fromJson(j, ctx);
    if (!r) return Unexpected(r.error());
    out = std::move(*r);
    return {};
  }
  static Json Write(const M& v, const JsonContext& ctx) { return v.toJson(ctx); }
  static void Text(std::string& out, const M& v) { out += v.ToString(); }
  static bool Equal(const M& a, const M& b) { return a == b; }
  static std::size_t HashOf(const M& v) { return v.Hash(); }
};

// Falls back to "a value" for types whose codec has no kKind, which lets error messages be built
// for any member type.
template <class M>
constexpr std::string_view KindName() {
  if constexpr (requires { Codec<M>::kKind; })
    return Codec<M>::kKind;
  else
    return "a value";
}

template <class M>
Error MissingValue(std::string_view key) {
  // Enums get an error that lists the supported values and does not name the key. Other kinds get
  // a type error with the key filled in.
  if constexpr (ModelEnum<M>) {
    return MissingEnumValue(EnumName<M>(), kWireTexts<M>);
  } else {
    return AtKey(TypeError(KindName<M>(), nullptr), key);
  }
}

// Reads one field into the record. It returns true when reading may go on, which includes a
// default being kept, and false with err set when the whole record must fail.
template <class T, class M>
bool ReadField(const Json& obj, T& out, const FieldSpec<T, M>& f, const JsonContext& ctx,
               Error& err) {
  if (f.flags & kNoJson) return true;
  auto it = obj.find(f.key);
  // A missing key and an explicit null are made the same here, so nothing further down can tell
  // them apart.
  const Json* v = (it == obj.end() || it->is_null()) ? nullptr : &*it;
  M& dst = out.*(f.member);
  // A custom reader takes over completely. It runs even without a value and before the flags are
  // looked at, so kRequired, kLenient and kFallback have no effect on such a field.
  if (f.read) {
    if (auto r = f.read(v, dst, ctx); !r) {
      err = AtKey(r.error(), f.key);
      return false;
    }
    return true;
  }
  if (!v) {
    if (f.flags & kRequired) {
      err = MissingValue<M>(f.key);
      return false;
    }
    return true;  // the default stays
  }
  // Decoding goes into a copy, so that dst still holds the default if the read fails. The two
  // fallback flags below depend on this.
  M tmp = dst;
  if (auto r = Codec<M>::Read(*v, tmp, ctx); !r) {
    if (f.flags & kFallback) return true;
    // Forgives bad contents but not a wrong kind. For a nested record, an object with a faulty
    // field keeps the default, while a number in its place is still an error.
    if ((f.flags & kLenient) && KindOf(*v) == KindName<M>()) return true;
    // AtKey keeps a key that is already set, so an error from a nested record names the innermost
    // key and not this outer one.
    err = AtKey(r.error(), f.key);
    return false;
  }
  dst = std::move(tmp);
  return true;
}

template <class T>
Result<T> ReadRecord(const Json& j, const JsonContext& ctx) {
  if (!j.is_object()) return Unexpected(TypeError("an object", &j));
  T out{};
  Error err;
  // The && fold runs in table order and stops at the first failure, so err describes the first bad
  // field and later fields are not read. The fold's result is dropped because err already tells
  // success from failure.
  std::apply([&](const auto&... f) { (ReadField(j, out, f, ctx, err) && ...); },
             Schema<T>::kFields);
  if (!err.IsNil()) return Unexpected(err);
  return out;
}

template <class T>
Json WriteRecord(const T& r, const JsonContext& ctx) {
  Json obj = Json::object();
  auto put = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // Of the flags only kNoJson matters for writing. Fields that equal their defaults are written
    // too.
    if (f.flags & kNoJson) return;
    if (f.write) {
      if (auto v = f.write(r.*(f.member), ctx)) obj[std::string(f.key)] = std::move(*v);
    } else {
      obj[std::string(f.key)] = Codec<M>::Write(r.*(f.member), ctx);
    }
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, Schema<T>::kFields);
  return obj;
}

template <class T>
bool RecordEqual(const T& a, const T& b) {
  auto same = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // A field marked kNoEquality counts as the same, so the fold moves on. The first real
    // difference ends the comparison.
    return (f.flags & kNoEquality) || Codec<M>::Equal(a.*(f.member), b.*(f.member));
  };
  return std::apply([&](const auto&... f) { return (same(f) && ...); }, Schema<T>::kFields);
}

template <class T>
std::size_t RecordHash(const T& r) {
  // Starting from the record name keeps two record types with the same field values from sharing a
  // hash as a rule.
  std::size_t h = std::hash<std::string_view>{}(T::kRecordName);
  auto mix = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // Must skip the same fields as RecordEqual; otherwise two records that compare equal could
    // hash differently.
    if (!(f.flags & kNoEquality)) h = HashCombine(h, Codec<M>::HashOf(r.*(f.member)));
  };
  std::apply([&](const auto&... f) { (mix(f), ...); }, Schema<T>::kFields);
  return h;
}

// Gives text like Tun(enable: true, dnsHijack: [a, b]). It uses the text names, not the JSON keys,
// and includes fields marked kNoJson.
template <class T>
std::string RecordText(const T& r) {
  std::string out(T::kRecordName);
  out += '(';
  bool first = true;
  auto put = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    if (f.flags & kSecret)
      out += "***";
    else
      Codec<M>::Text(out, r.*(f.member));
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, Schema<T>::kFields);
  out += ')';
  return out;
}

}  // namespace detail

// Reader of a section that falls back as a whole to the field's default: missing or null keeps
// the default; a value that is not an object fails; an object that does not read as T keeps the
// default too.
template <class T>
Result<void> readLenientSection(const Json* value, T& out, const JsonContext& ctx) {
  // Has the signature of a custom reader, so it can be passed to With. ReadField calls it with
  // nullptr for a missing or null key, and out then still holds the default.
  if (!value) return {};
  if (!value->is_object()) return Unexpected(detail::TypeError("an object", value));
  // The error is dropped on purpose of the fallback: out is assigned only after a full read, so it
  // is either wholly new or wholly the default.
  if (auto r = T::fromJson(*value, ctx)) out = std::move(*r);
  return {};
}
// The writing partner for With. It always returns a value, so the key is always present in the
// output.
template <class T>
std::optional<Json> WriteRecordJson(const T& v, const JsonContext& ctx) {
  return v.toJson(ctx);
}

// Must be used in this namespace and before the IMPL macros, which need the finished table. The
// order of the rows decides the text form, the hash and which error is reported first. The closing
// semicolon comes from the place of use.
#define VEYRA_MODEL_FIELDS(T, ...)                                \
  template <>                                                     \
  struct detail::Schema<T> {                                      \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  }

// For records that need equality, text and hash but no JSON. The record's class must declare these
// three members itself.
#define VEYRA_MODEL_VALUE_IMPL(T)                                                        \
  bool T::operator==(const T& other) const { return detail::RecordEqual(*this, other); } \
  std::string T::ToString() const { return detail::RecordText(*this); }                  \
  std::size_t T::Hash() const { return detail::RecordHash(*this); }

// Kept apart from the value half, so a record can take its equality, text and hash from the table
// and still define fromJson and toJson by hand.
#define VEYRA_MODEL_JSON_IMPL(T)                                    \
  Result<T> T::fromJson(const Json& json, const JsonContext& ctx) { \
    return detail::ReadRecord<T>(json, ctx);                        \
  }                                                                 \
  Json T::toJson(const JsonContext& ctx) const { return detail::WriteRecord(*this, ctx); }

#define VEYRA_MODEL_RECORD_IMPL(T) \
  VEYRA_MODEL_VALUE_IMPL(T)        \
  VEYRA_MODEL_JSON_IMPL(T)

}  // namespace veyra::app::model
