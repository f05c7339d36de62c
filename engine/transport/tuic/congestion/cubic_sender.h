// The loss-based sender: slow start ended by hybrid slow start or the first reduction, one
// multiplicative decrease per window of packets, then CUBIC growth or, with `reno`, one
// datagram per window of acknowledgements. Paced at 1.25 times window / smoothed RTT.
//
// Choices made here: `InSlowStart` and `InRecovery` answer the sender's own state;
// `OnRetransmissionTimeout` does nothing.
#pragma once

#include "engine/common/quic/congestion.h"
#include "engine/transport/tuic/congestion/cubic.h"
#include "engine/transport/tuic/congestion/hybrid_slow_start.h"
#include "engine/transport/tuic/congestion/pacer.h"

namespace veyra::transport::tuic::congestion {

class CubicSender final : public quic::CongestionControlEx {
 public:
  // `initialMaxCongestionWindow` is kept for the caller's sake; the ceiling is 20,000 datagrams.
  CubicSender(const Clock& clock, bool reno, ByteCount initialMaxDatagramSize,
              ByteCount initialCongestionWindow, ByteCount initialMaxCongestionWindow);

  // CongestionControl
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override {
    rttStats_ = provider;
  }
  Instant TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Instant now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  void SetMaxDatagramSize(ByteCount size) override;
  void OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                    bool isRetransmittable) override;
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < congestionWindow_; }
  ByteCount GetCongestionWindow() override { return congestionWindow_; }
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight,
                     Instant eventTime) override;
  // Also an ECN congestion mark, with zero bytes.
  void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) override;
  bool InSlowStart() override { return congestionWindow_ < slowStartThreshold_; }
  bool InRecovery() override {
    return largestAckedPacketNumber_ != -1 &&
           largestAckedPacketNumber_ <= largestSentAtLastCutback_;
  }
  void OnRetransmissionTimeout(bool) override {}

  // CongestionControlEx
  void OnCongestionEventEx(ByteCount, Instant, std::span<const quic::AckedPacketInfo>,
                           std::span<const quic::LostPacketInfo>) override {}

  Bandwidth BandwidthEstimate() const;
  ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
  ByteCount MinCongestionWindow() const { return 2 * maxDatagramSize_; }
  ByteCount MaxCongestionWindow() const { return 20'000 * maxDatagramSize_; }
  const Cubic& GetCubic() const { return cubic_; }
  const HybridSlowStart& GetHybridSlowStart() const { return hybridSlowStart_; }

 private:
  void MaybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, Instant eventTime);

  HybridSlowStart hybridSlowStart_;
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  Cubic cubic_;
  const Clock* clock_;
  bool reno_;
  PacketNumber largestSentPacketNumber_ = -1;
  PacketNumber largestAckedPacketNumber_ = -1;
  PacketNumber largestSentAtLastCutback_ = -1;
  ByteCount congestionWindow_;
  ByteCount slowStartThreshold_ = kMaxByteCount;
  std::uint64_t numAckedPackets_ = 0;
  ByteCount maxDatagramSize_;
  ByteCount initialMaxCongestionWindow_;
  Pacer pacer_;
};

}  // namespace veyra::transport::tuic::congestion
