// The first-generation BBR sender: STARTUP, DRAIN, PROBE_BW and PROBE_RTT over a windowed
// maximum of delivery-rate samples, packet-conservation recovery and an ack-aggregation
// allowance. It keeps no pacing rate of its own: its pacer runs at 1.25 times the sender's
// window over the smoothed RTT.
//
// Choices made here:
// - the window floor is 4 datagrams (`minCongestionWindow` = 4 * `maxDatagramSize`);
// - before the first RTT sample the estimate, and so the pacing rate, is unbounded: the pacer
//   saturates and holds nothing back;
// - `InSlowStart` answers whether the mode is STARTUP, `InRecovery` whether a recovery state is
//   active, and `OnRetransmissionTimeout` does nothing.
#pragma once

#include "engine/common/quic/congestion.h"
#include "engine/transport/tuic/congestion/bandwidth_sampler.h"
#include "engine/transport/tuic/congestion/pacer.h"
#include "engine/transport/tuic/congestion/windowed_filter.h"

namespace veyra::transport::tuic::congestion {

class BbrSender final : public quic::CongestionControlEx {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
  enum class RecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

  BbrSender(const Clock& clock, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
            ByteCount initialRecoveryWindow);

  // CongestionControl
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override {
    rttStats_ = provider;
  }
  Instant TimeUntilSend(ByteCount bytesInFlight) override;
  bool HasPacingBudget(Instant now) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                    bool isRetransmittable) override;
  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  bool InSlowStart() override { return mode_ == Mode::kStartup; }
  bool InRecovery() override { return recoveryState_ != RecoveryState::kNotInRecovery; }
  void OnRetransmissionTimeout(bool) override {}

  // CongestionControlEx
  void OnCongestionEventEx(ByteCount priorInFlight, Instant eventTime,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  // The window over the smoothed RTT in bits per second; unbounded before the first sample.
  Bandwidth BandwidthEstimate() const;

  // For tests and metrics.
  Mode GetMode() const { return mode_; }
  RecoveryState GetRecoveryState() const { return recoveryState_; }
  Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  std::uint64_t RoundTripCount() const { return roundTripCount_; }
  Duration MinRtt() const { return minRtt_; }
  ByteCount CongestionWindowValue() const { return congestionWindow_; }
  ByteCount MinCongestionWindow() const { return 4 * maxDatagramSize_; }
  ByteCount MaxCongestionWindow() const { return 10'000 * maxDatagramSize_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  const Pacer& GetPacer() const { return pacer_; }

 private:
  ByteCount CurrentWindow() const;
  bool UpdateBandwidthAndMinRtt(Instant eventTime, std::span<const quic::AckedPacketInfo> acked);
  void UpdateAckAggregationBytes(Instant eventTime, ByteCount newlyAcked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain();
  void MaybeEnterOrExitProbeRtt(Instant eventTime, bool newRound, bool expired);
  void EnterProbeBandwidthMode();
  ByteCount GetTargetCongestionWindow(double gain) const;
  void CalculateCongestionWindow(ByteCount bytesAcked);
  void CalculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);

  static constexpr double kHighCwndGain = 2.77;
  static constexpr double kCongestionWindowGainConst = 2.0;
  static constexpr std::uint64_t kNumStartupRtts = 3;

  Mode mode_ = Mode::kStartup;
  const Clock* clock_;
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  ByteCount bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  std::uint64_t roundTripCount_ = 0;
  PacketNumber lastSendPacket_ = 0;
  PacketNumber currentRoundTripEnd_ = 0;
  WindowedFilter<Bandwidth> maxBandwidth_{10, FilterEmpty::kRoundZero};
  WindowedFilter<ByteCount> maxAckHeight_{10, FilterEmpty::kRoundZero};
  Instant aggregationEpochStartTime_{};
  ByteCount aggregationEpochBytes_ = 0;
  Duration minRtt_{};
  Instant minRttTimestamp_{};
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  double congestionWindowGain_ = kHighCwndGain;
  bool isAtFullBandwidth_ = false;
  std::uint64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  Instant exitProbeRttAt_{};
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  RecoveryState recoveryState_ = RecoveryState::kNotInRecovery;
  PacketNumber endRecoveryAt_ = 0;
  ByteCount recoveryWindow_;
  ByteCount maxDatagramSize_;
  Pacer pacer_;
};

}  // namespace veyra::transport::tuic::congestion
