// Hybrid slow start's delay-increase detection: the smallest RTT of the first eight samples of
// a round against the connection's minimum RTT plus an eighth of it (clamped to 4-16 ms).
#pragma once

#include <cstdint>

#include "engine/transport/tuic/congestion/units.h"

namespace veyra::transport::tuic::congestion {

class HybridSlowStart {
 public:
  // Whether slow start should end; the delay increase ends it only once the window holds at
  // least 16 packets, and every later call answers true.
  bool ShouldExitSlowStart(Duration latestRtt, Duration minRtt, ByteCount windowPackets);
  void OnPacketSent(PacketNumber pn) { lastSentPacketNumber_ = pn; }
  // The round ends with the acknowledgement of a packet above its last one.
  void OnPacketAcked(PacketNumber pn) {
    if (pn > endPacketNumber_) started_ = false;
  }
  bool HystartFound() const { return hystartFound_; }

 private:
  PacketNumber endPacketNumber_ = 0;
  PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  Duration currentMinRtt_{};
  std::uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

}  // namespace veyra::transport::tuic::congestion
