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
  // The ranges overlapping [start, end) are [first, last); at most the first keeps a part
  // below `start` and the last one above `end`. In place: this runs per acknowledged chunk.
  auto first = std::lower_bound(r_.begin(), r_.end(), start,
                                [](const Range& r, std::uint64_t v) { return r.end <= v; });
  auto last = first;
  while (last != r_.end() && last->start < end) ++last;
  if (first == last) return;
  const Range below{first->start, start}, above{end, (last - 1)->end};
  auto out = first;
  if (below.start < below.end) *out++ = below;
  if (above.start < above.end) {
    if (out == last) {  // one range split in two
      r_.insert(last, above);
      return;
    }
    *out++ = above;
  }
  r_.erase(out, last);
}

std::uint64_t RangeSet::ContiguousEnd(std::uint64_t from) const {
  for (const auto& r : r_)
    if (r.start <= from && from < r.end) return r.end;
  return from;
}

}  // namespace veyra::quic
