// A set of byte (or packet) offsets kept as sorted, disjoint, non-adjacent half-open ranges.
#pragma once

#include <cstdint>
#include <vector>

namespace veyra::quic {

class RangeSet {
 public:
  struct Range {
    std::uint64_t start = 0, end = 0;  // [start, end)
  };
  void Add(std::uint64_t start, std::uint64_t end);
  void Remove(std::uint64_t start, std::uint64_t end);
  bool Empty() const { return r_.empty(); }
  std::size_t Size() const { return r_.size(); }
  const Range& Front() const { return r_.front(); }
  const std::vector<Range>& Ranges() const { return r_; }
  // The end of the range that starts at or before `from` and covers it, or `from` itself.
  std::uint64_t ContiguousEnd(std::uint64_t from) const;

 private:
  std::vector<Range> r_;
};

}  // namespace veyra::quic
