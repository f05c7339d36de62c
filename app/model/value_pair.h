// A pair of two values of any two kinds, for state derived from two inputs. Pairs compare deeply
// (collections by contents) and only with pairs of the same two kinds; the text form names the
// kinds: "VM2<int, String>(a: 1, b: x)".
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "app/model/record.h"

namespace veyra::app::model {
namespace pair_detail {

// Names a type for the text form. The wrappers below add their own part around the inner name, so
// a vector of optional 64-bit integers becomes "List<int?>".
template <class T>
struct Kind {
  static std::string Name() {
    // bool must be tested before the integral branch, because std::is_integral_v<bool> is true and
    // it would be named "int".
    if constexpr (std::is_same_v<T, bool>)
      return "bool";
    else if constexpr (std::is_integral_v<T>)
      return "int";
    else if constexpr (std::is_floating_point_v<T>)
      return "double";
    else if constexpr (std::is_same_v<T, std::string>)
      return "String";
    else if constexpr (ModelEnum<T>)
      return std::string(EnumName<T>());
    else if constexpr (Record<T>)
      return std::string(T::kRecordName);
    else
      return typeid(T).name();
  }
};
template <class T>
struct Kind<std::optional<T>> {
  static std::string Name() { return Kind<T>::Name() + "?"; }
};
template <class T>
struct Kind<std::vector<T>> {
  static std::string Name() { return "List<" + Kind<T>::Name() + ">"; }
};
template <class T>
struct Kind<OrderedSet<T>> {
  static std::string Name() { return "Set<" + Kind<T>::Name() + ">"; }
};
template <class T>
struct Kind<OrderedMap<T>> {
  static std::string Name() { return "Map<String, " + Kind<T>::Name() + ">"; }
};

template <class T>
void Text(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    // The longest 64-bit integer takes 20 characters and the longest shortest-form double 24, so
    // both fit. A whole double prints without a fraction, 2.0 as "2"; the kind name then tells it
    // from an integer.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else {
    out += ToString(v);
  }
}
// Overload resolution prefers this more specialized template to the general one, so an empty
// optional becomes "null" and a filled one prints like its bare value.
template <class T>
void Text(std::string& out, const std::optional<T>& v) {
  if (v)
    Text(out, *v);
  else
    out += "null";
}
template <class T>
void Text(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    Text(out, v[i]);
  }
  out += ']';
}

template <class T>
std::size_t DeepHash(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
    return std::hash<T>{}(v);
  else
    return Hash(v);
}
// Mixing in 1 keeps a present value whose own hash is 0 apart from an empty optional, which hashes
// to 0.
template <class T>
std::size_t DeepHash(const std::optional<T>& v) {
  return v ? HashCombine(1, DeepHash(*v)) : 0;
}
template <class T>
std::size_t DeepHash(const std::vector<T>& v) {
  // Starting from the size and folding in element order makes [1, 2] and [2, 1] hash differently,
  // in line with vector equality.
  std::size_t h = v.size();
  for (const auto& e : v) h = HashCombine(h, DeepHash(e));
  return h;
}
template <class T>
std::size_t DeepHash(const OrderedSet<T>& v) {
  std::size_t h = v.size();
  for (const auto& e : v) h += DeepHash(e);  // order-free, like the set's equality
  return h;
}
template <class T>
std::size_t DeepHash(const OrderedMap<T>& v) {
  std::size_t h = v.size();
  // Key and value are combined before summing, so swapping the values of two keys changes the
  // hash, while reordering whole entries does not, as in the map's equality.
  for (const auto& [k, e] : v) h += HashCombine(std::hash<std::string>{}(k), DeepHash(e));
  return h;
}

}  // namespace pair_detail

template <class A, class B>
struct ValuePair {
  A a;
  B b;

  // Equality of standard collections and of our records is already deep.
  bool operator==(const ValuePair& other) const { return a == other.a && b == other.b; }
  // Lets pairs of different kinds be compared at all instead of failing to compile. For two pairs
  // of the same kind the non-template operator above is the better match and wins.
  template <class C, class D>
  bool operator==(const ValuePair<C, D>&) const {
    return false;  // pairs of other kinds
  }

  std::string ToString() const {
    std::string out =
        "VM2<" + pair_detail::Kind<A>::Name() + ", " + pair_detail::Kind<B>::Name() + ">(a: ";
    pair_detail::Text(out, a);
    out += ", b: ";
    pair_detail::Text(out, b);
    return out + ")";
  }
  std::size_t Hash() const {
    // The type seeds the hash, so pairs of different kinds with equal contents tend to differ. The
    // standard lets hash_code change between runs of a program, so this hash must not be stored.
    std::size_t kind = typeid(ValuePair).hash_code();
    return HashCombine(HashCombine(kind, pair_detail::DeepHash(a)), pair_detail::DeepHash(b));
  }
};

// Free forms that forward to the members, so generic code can call ToString(v) and Hash(v) on a
// pair as on the other value types.
template <class A, class B>
std::string ToString(const ValuePair<A, B>& p) {
  return p.ToString();
}
template <class A, class B>
std::size_t Hash(const ValuePair<A, B>& p) {
  return p.Hash();
}

}  // namespace veyra::app::model
