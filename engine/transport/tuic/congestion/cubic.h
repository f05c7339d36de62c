// CUBIC window growth for one emulated connection with its Reno-friendly floor. Time is in
// 1/1024 s, the datagram size inside the formulas is fixed at 1280 bytes, and beta and alpha
// are single precision.
#pragma once

#include <cstdint>

#include "engine/transport/tuic/congestion/units.h"

namespace veyra::transport::tuic::congestion {

class Cubic {
 public:
  explicit Cubic(const Clock& clock) : clock_(&clock) {}

  // The window after an acknowledgement in congestion avoidance.
  ByteCount CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount currentWindow, Duration minRtt,
                                     Instant eventTime);
  // The window after a reduction; records the window before it.
  ByteCount CongestionWindowAfterPacketLoss(ByteCount currentWindow);
  // The window was not limiting: the next growth starts a new epoch.
  void OnApplicationLimited() { epoch_ = Instant{}; }

  ByteCount LastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }
  std::uint32_t TimeToOriginPoint() const { return timeToOriginPoint_; }

 private:
  const Clock* clock_;
  int numConnections_ = 1;
  Instant epoch_{};
  ByteCount lastMaxCongestionWindow_ = 0;
  ByteCount ackedBytesCount_ = 0;
  ByteCount estimatedTCPcongestionWindow_ = 0;
  ByteCount originPointCongestionWindow_ = 0;
  std::uint32_t timeToOriginPoint_ = 0;
};

}  // namespace veyra::transport::tuic::congestion
