#include "engine/common/quic/range_set.h"

#include <algorithm>

namespace veyra::quic {

void RangeSet::Add(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  // The first range that ends at or after `start` (touching ranges merge).
  auto it = std::lower_bound(r_.begin(), r_.end(), start,
                             [](const Range& r, std::uint64_t v) { return r.end < v; });
  auto last = it;
  while (last != r_.end() && last->start <= end) {
    start = std::min(start, last->start);
    end = std::max(end, last->end);
    ++last;
  }
  it = r_.erase(it, last);
  r_.insert(it, Range{start, end});
}

void RangeSet::Remove(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  std::vector<Range> out;
  out.reserve(r_.size() + 1);
  for (const auto& r : r_) {
    if (r.end <= start || r.start >= end) {
      out.push_back(r);
      continue;
    }
    if (r.start < start) out.push_back({r.start, start});
    if (r.end > end) out.push_back({end, r.end});
  }
  r_ = std::move(out);
}

std::uint64_t RangeSet::ContiguousEnd(std::uint64_t from) const {
  for (const auto& r : r_)
    if (r.start <= from && from < r.end) return r.end;
  return from;
}

}  // namespace veyra::quic
