/*
 * Folds received packet numbers into a descending list of merged ranges, which serves both
 * duplicate checks and the next ACK frame. Ack-eliciting arrivals also set a deadline, which
 * stands until OnAckSent clears it.
 */
#include "engine/common/quic/ack_tracker.h"

#include <algorithm>

namespace veyra::quic {

bool AckTracker::IsDuplicate(std::uint64_t pn) const {
  if (pn < floor_) return true;
  for (const auto& r : ranges_) {
    // Ranges descend, so a number above this one lies in a gap and cannot be in a later range.
    if (pn > r.largest) return false;
    if (pn >= r.smallest) return true;
  }
  return false;
}

void AckTracker::OnPacketReceived(std::uint64_t pn, bool ackEliciting, Instant now,
                                  Duration maxAckDelay) {
  const bool first = ranges_.empty();
  const std::uint64_t largest = first ? 0 : ranges_.front().largest;
  // Reordered or with a gap before it: the peer learns about it at once.
  const bool outOfOrder = !first && (pn < largest || pn > largest + 1);
  // A reordered packet leaves the time alone, since the ACK delay is measured from the arrival of
  // the largest number.
  if (first || pn > largest) largestReceivedAt_ = now;

  // Insert into the descending range list, merging neighbours.
  auto it = ranges_.begin();
  while (it != ranges_.end() && it->smallest > pn + 1) ++it;
  // `it` is the first range not wholly above pn + 1. With {8-9}, {4-6} and pn 7, the first range
  // grows to 7-9, then absorbs its neighbour to give {4-9}.
  if (it != ranges_.end() && pn + 1 >= it->smallest && pn <= it->largest + 1) {
    it->smallest = std::min(it->smallest, pn);
    it->largest = std::max(it->largest, pn);
    auto next = it + 1;
    if (next != ranges_.end() && next->largest + 1 >= it->smallest) {
      it->smallest = next->smallest;
      ranges_.erase(next);
    }
    if (it != ranges_.begin()) {
      auto prev = it - 1;
      if (it->largest + 1 >= prev->smallest) {
        prev->smallest = it->smallest;
        ranges_.erase(it);
      }
    }
  } else {
    ranges_.insert(it, AckRange{pn, pn});
  }
  if (ranges_.size() > kMaxAckRanges) {
    ranges_.pop_back();
    // Numbers below the oldest kept range now count as duplicates, even those that never arrived.
    floor_ = ranges_.back().smallest;
  }

  if (!ackEliciting) return;
  ++unackedEliciting_;
  if (immediate_ || outOfOrder || unackedEliciting_ >= 2) {
    deadline_ = now;
  } else if (deadline_ == Instant{}) {
    // Set only when unset, so later packets cannot postpone a pending ACK.
    deadline_ = now + maxAckDelay;
  }
}

AckFrame AckTracker::Build(Instant now, std::uint64_t ackDelayExponent) const {
  AckFrame a;
  a.ranges = ranges_;
  if (largestReceivedAt_ != Instant{} && now > largestReceivedAt_) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now - largestReceivedAt_).count();
    // The field counts units of 2^ackDelayExponent microseconds: 800 us with exponent 3 is sent as
    // 100.
    a.ackDelay = static_cast<std::uint64_t>(us) >> ackDelayExponent;
  }
  return a;
}

void AckTracker::OnAckSent() {
  // ranges_ stays, so later ACKs repeat it until OnAckAcknowledged trims it.
  unackedEliciting_ = 0;
  deadline_ = Instant{};
}

void AckTracker::OnAckAcknowledged(std::uint64_t largest) {
  // Keep the range holding `largest` so the largest received stays known.
  while (ranges_.size() > 1 && ranges_.back().largest < largest) {
    ranges_.pop_back();
  }
  if (!ranges_.empty() && ranges_.size() > 1) floor_ = std::max(floor_, ranges_.back().smallest);
}

}  // namespace veyra::quic
