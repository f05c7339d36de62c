// JSON forms of the atomic cells.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/common/atomic/atomic.h"
#include "engine/common/errors/error.h"

namespace veyra::atomic {

inline nlohmann::ordered_json MarshalJSON(const Bool& b) { return b.Load(); }
template <class T>
nlohmann::ordered_json MarshalJSON(const Integer<T>& v) { return v.Load(); }

// A JSON boolean only.
inline Result<void> UnmarshalJSON(Bool& b, const nlohmann::ordered_json& j) {
  if (!j.is_boolean()) return Unexpected("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type bool");
  b.Store(j.get<bool>());
  return {};
}

// A JSON integer within T's range.
template <class T>
Result<void> UnmarshalJSON(Integer<T>& v, const nlohmann::ordered_json& j) {
  // Called only on a refusal. The type name follows T's signedness and width, so Uint32 gives
  // "uint32".
  auto bad = [&] {
    return Unexpected("json: cannot unmarshal " + j.dump() + " into Go value of type " +
                      (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T)));
  };
  // Must come before the signed branch: is_number_integer() is also true for unsigned numbers, and
  // reading one above the int64 maximum as int64 would turn it negative.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return bad();
    v.Store(static_cast<T>(u));
    return {};
  }
  if (j.is_number_integer()) {
    auto s = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return bad();
    }
    // The test s > 0 guards the unsigned cast. Without it -5 would become 18446744073709551611 and
    // be refused for Int64.
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return bad();
    v.Store(static_cast<T>(s));
    return {};
  }
  return bad();
}

}  // namespace veyra::atomic
