// The receive side of acknowledgements in one packet number space: which packets arrived,
// duplicates, when an ACK is due and the ACK frame to send. Memory is bounded: at most
// kMaxAckRanges ranges are kept, the oldest dropped first.
#pragma once

#include <vector>

#include "engine/common/quic/congestion.h"
#include "engine/common/quic/frame.h"

namespace veyra::quic {

inline constexpr std::size_t kMaxAckRanges = 64;

class AckTracker {
 public:
  // `immediate`: every ack-eliciting packet is acknowledged at once (Initial and Handshake).
  explicit AckTracker(bool immediate = false) : immediate_(immediate) {}

  // True when `pn` was received before or lies below what is still tracked.
  bool IsDuplicate(std::uint64_t pn) const;
  // Records a packet that decrypted; call IsDuplicate first.
  void OnPacketReceived(std::uint64_t pn, bool ackEliciting, Instant now, Duration maxAckDelay);
  // Instant{} when no ACK is pending; an instant in the past when one is due now.
  Instant AckDeadline() const { return deadline_; }
  bool AckDue(Instant now) const { return deadline_ != Instant{} && deadline_ <= now; }
  // Anything to acknowledge at all (an ACK may ride along with other frames).
  bool HasRanges() const { return !ranges_.empty(); }
  // The ACK frame for the packets tracked; `ackDelayExponent` scales the delay field.
  AckFrame Build(Instant now, std::uint64_t ackDelayExponent) const;
  // An ACK was sent: the timer and counters restart.
  void OnAckSent();
  // A packet carrying an ACK whose largest acknowledged was `largest` was itself acknowledged:
  // packets up to it need no further acknowledgement.
  void OnAckAcknowledged(std::uint64_t largest);

 private:
  bool immediate_;
  std::vector<AckRange> ranges_;  // descending, disjoint, non-adjacent
  std::uint64_t floor_ = 0;       // packets below it are no longer tracked
  Instant largestReceivedAt_{};
  int unackedEliciting_ = 0;
  Instant deadline_{};
};

}  // namespace veyra::quic
