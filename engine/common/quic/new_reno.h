// The default congestion controller: NewReno as the QUIC recovery rules give it (slow start,
// halving on loss with one reduction per recovery period, congestion avoidance), paced.
#pragma once

#include "engine/common/quic/congestion.h"
#include "engine/common/quic/pacer.h"

namespace veyra::quic {

class NewReno final : public CongestionControlEx {
 public:
  explicit NewReno(ByteCount maxDatagramSize);

  // CongestionControl
  void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rtt_ = provider; }
  Instant TimeUntilSend(ByteCount bytesInFlight) override;
  bool HasPacingBudget(Instant now) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                    bool isRetransmittable) override;
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < cwnd_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight,
                     Instant eventTime) override;
  void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) override;
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  bool InRecovery() override { return inRecovery_; }
  void OnRetransmissionTimeout(bool) override {}

  // CongestionControlEx
  void OnCongestionEventEx(ByteCount, Instant, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

 private:
  ByteCount MinWindow() const { return 2 * maxDatagram_; }
  void UpdatePacingRate();

  const RTTStatsProvider* rtt_ = nullptr;
  ByteCount maxDatagram_;
  ByteCount cwnd_;
  ByteCount ssthresh_;
  ByteCount avoidanceAcked_ = 0;  // bytes acknowledged toward the next window increase
  bool inRecovery_ = false;
  PacketNumber recoveryEnd_ = -1;  // packets up to this one were sent before the reduction
  PacketNumber lastSent_ = -1;
  Pacer pacer_;
};

}  // namespace veyra::quic
