#include "engine/common/quic/rtt.h"

#include <algorithm>

namespace veyra::quic {

void RttStats::Update(Duration latest, Duration ackDelay) {
  latest_ = latest;
  if (!hasSample_) {
    hasSample_ = true;
    min_ = latest;
    smoothed_ = latest;
    rttvar_ = latest / 2;
    return;
  }
  min_ = std::min(min_, latest);
  // The peer's delay is only taken off when that leaves at least the minimum RTT.
  Duration adjusted = latest;
  if (latest >= min_ + ackDelay) adjusted = latest - ackDelay;
  const Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  rttvar_ = (3 * rttvar_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

Duration RttStats::Pto(Duration maxAckDelay) const {
  return smoothed_ + std::max(4 * rttvar_, kGranularity) + maxAckDelay;
}

}  // namespace veyra::quic
