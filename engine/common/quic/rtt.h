// RTT estimation of one connection: minimum, latest and smoothed RTT with its variation, and
// the probe time-out they give.
#pragma once

#include "engine/common/quic/congestion.h"

namespace veyra::quic {

inline constexpr Duration kInitialRtt = std::chrono::milliseconds(333);
inline constexpr Duration kGranularity = std::chrono::milliseconds(1);

class RttStats final : public RTTStatsProvider {
 public:
  // A sample from an ACK whose largest acknowledged packet is new and ack-eliciting.
  // `ackDelay` is the peer's reported delay, already capped by the caller once the handshake
  // is confirmed.
  void Update(Duration latest, Duration ackDelay);
  bool HasSample() const { return hasSample_; }
  // The variation (initial RTT / 2 before any sample).
  Duration Variation() const { return rttvar_; }
  // The smoothed RTT, the initial RTT before any sample.
  Duration Smoothed() const { return smoothed_; }
  // smoothed + max(4 * variation, granularity) + maxAckDelay.
  Duration Pto(Duration maxAckDelay) const;

  // RTTStatsProvider
  Duration MinRTT() const override { return hasSample_ ? min_ : Duration{}; }
  Duration LatestRTT() const override { return hasSample_ ? latest_ : Duration{}; }
  Duration SmoothedRTT() const override { return hasSample_ ? smoothed_ : Duration{}; }

 private:
  bool hasSample_ = false;
  Duration min_{};
  Duration latest_{};
  Duration smoothed_ = kInitialRtt;
  Duration rttvar_ = kInitialRtt / 2;
};

}  // namespace veyra::quic
