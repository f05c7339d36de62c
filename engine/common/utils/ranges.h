// Integer range lists with the text grammar "80/443-444, 1000-2000" ("" or "*": no restriction).
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::utils {

const Error& ErrIntRanges();  // "intRanges error"

template <class T>
struct Range {
  static_assert(std::is_unsigned_v<T>);
  T start{}, end{};
  bool Contains(T v) const { return start <= v && v <= end; }
  T Start() const { return start; }
  T End() const { return end; }
  bool operator==(const Range&) const = default;
};

template <class T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<Range<T>> r) : ranges_(std::move(r)) {}

  bool Check(T v) const {
    if (ranges_.empty()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(), [v](const Range<T>& r) { return r.Contains(v); });
  }
  // Calls f for every number of every range in order; stops at the first false.
  void ForEach(const std::function<bool(T)>& f) const {
    for (const auto& r : ranges_) {
      for (T v = r.start;; ++v) {
        if (!f(v)) return;
        if (v == r.end) break;
      }
    }
  }
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (const auto& r : ranges_) {
      if (!out.empty()) out += '/';
      out += std::to_string(r.start);
      if (r.end != r.start) out += "-" + std::to_string(r.end);
    }
    return out;
  }
  const std::vector<Range<T>>& Ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  bool operator==(const IntRanges&) const = default;

 private:
  std::vector<Range<T>> ranges_;
};

namespace detail {
// One item "a" or "a-b"; the bounds are trimmed of "[ ]" and read as unsigned decimals.
Result<std::pair<std::uint64_t, std::uint64_t>> ParseRangeItem(std::string_view item);
// Splits the grammar into items: the 28-item limit, "," as "/", empty items skipped.
Result<std::vector<std::string_view>> SplitRanges(std::string_view text);
}  // namespace detail

template <class T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& items) {
  std::vector<Range<T>> out;
  for (const auto& it : items) {
    if (it.empty()) continue;
    auto r = detail::ParseRangeItem(it);
    if (!r) return Unexpected(r.error());
    // Numbers wider than T keep their low bits.
    out.push_back(Range<T>{static_cast<T>(r->first), static_cast<T>(r->second)});
    if (out.back().start > out.back().end) std::swap(out.back().start, out.back().end);
  }
  return IntRanges<T>(std::move(out));
}

template <class T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto items = detail::SplitRanges(text);
  if (!items) return Unexpected(items.error());
  std::vector<std::string> list(items->begin(), items->end());
  return NewUnsignedRangesFromList<T>(list);
}

}  // namespace veyra::utils
