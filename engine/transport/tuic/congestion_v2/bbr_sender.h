// The second-generation BBR sender: the first generation's modes with a loss-based exit from
// STARTUP, the event-based sampler with its ack-height tracker, recovery only after full
// bandwidth, a 5,120-byte floor and a window gain of 2 in every mode. It paces at the gain
// times the bandwidth filter's best value, at least 65,536 bytes per second.
//
// Choices made here: `InSlowStart` answers whether the mode is STARTUP, `InRecovery` whether a
// recovery state is active, and `OnRetransmissionTimeout` does nothing.
#pragma once

#include "engine/common/quic/congestion.h"
#include "engine/transport/tuic/congestion/pacer.h"
#include "engine/transport/tuic/congestion_v2/bandwidth_sampler.h"

namespace veyra::transport::tuic::congestion_v2 {

// Decides how many bytes may be in flight and when the next packet may leave. Sends and batched
// acknowledgement events feed the sampler, the bandwidth filter and the mode; the queries then
// read the result, CanSend and GetCongestionWindow through CurrentWindow, TimeUntilSend and
// HasPacingBudget through the pacer. Acknowledgements and losses must arrive through
// OnCongestionEventEx, because the per-packet callbacks are empty.
class BbrSender final : public quic::CongestionControlEx {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
  enum class RecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

  BbrSender(const congestion::Clock& clock, ByteCount initialMaxDatagramSize,
            ByteCount initialCongestionWindow, ByteCount maxCongestionWindow);

  // CongestionControl
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override {
    // Borrowed, not owned: the provider must outlive the sender or be replaced first.
    rttStats_ = provider;
  }
  Instant TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  // Asks for a whole datagram of budget whatever the next packet's size: at 1,280, a budget of
  // 1,279 still waits.
  bool HasPacingBudget(Instant now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  // Works upward only: after 1,452, a call with 1,280 changes nothing. The pacer's burst follows
  // at ten datagrams, so 12,800 bytes become 14,520.
  void SetMaxDatagramSize(ByteCount size) override;
  // Also settles whether the sampler is app-limited, by the room left in the window: of 100,000
  // bytes, a flight of 80,000 leaves more than ten 1,280-byte datagrams and is limited, while
  // 90,000 leaves fewer and is not.
  void OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                    bool isRetransmittable) override;
  // The packet about to leave is not counted, so the flight can pass the window by up to a
  // datagram less one byte: 40,959 of 40,960 still lets 1,280 more go.
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < CurrentWindow(); }
  ByteCount GetCongestionWindow() override { return CurrentWindow(); }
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

  // The pacing rate in bytes per second.
  std::uint64_t BandwidthForPacer() const;

  // For tests and metrics.
  Mode GetMode() const { return mode_; }
  RecoveryState GetRecoveryState() const { return recoveryState_; }
  Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  std::uint64_t RoundTripCount() const { return roundTripCount_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  // The stored window, which can differ from what GetCongestionWindow answers, as PROBE_RTT
  // replaces it with the floor.
  ByteCount CongestionWindowValue() const { return congestionWindow_; }
  ByteCount MinCongestionWindow() const { return minCongestionWindow_; }
  ByteCount MaxCongestionWindow() const { return maxCongestionWindow_; }
  ByteCount BytesInFlight() const { return bytesInFlight_; }
  // This and the next two accessors return references into the live sender, so copy what must be
  // compared after a later event.
  const BandwidthSampler& Sampler() const { return sampler_; }
  const congestion::Pacer& GetPacer() const { return pacer_; }
  const congestion::WindowedFilter<Bandwidth>& BandwidthFilter() const { return maxBandwidth_; }

 private:
  ByteCount CurrentWindow() const;
  Duration GetMinRtt() const;
  bool MaybeUpdateMinRtt(Instant eventTime, Duration sampleRtt);
  ByteCount GetTargetCongestionWindow(double gain) const;
  void CheckIfFullBandwidthReached(const SendTimeState& lastState);
  void MaybeExitStartupOrDrain();
  void EnterProbeBandwidthMode();
  void MaybeEnterOrExitProbeRtt(Instant eventTime, bool newRound, bool expired);
  void CalculateCongestionWindow(ByteCount bytesAcked);
  void CalculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);

  static constexpr double kHighCwndGain = 2.0;
  static constexpr double kCongestionWindowGainConstant = 2.0;
  static constexpr std::uint64_t kNumStartupRtts = 3;

  const quic::RTTStatsProvider* rttStats_ = nullptr;
  const congestion::Clock* clock_;
  Mode mode_ = Mode::kStartup;
  BandwidthSampler sampler_{10};
  std::uint64_t roundTripCount_ = 0;
  // Packet numbers start at 0 in QUIC, so -1 lies below all of them and can mean none yet.
  PacketNumber lastSentPacket_ = -1;
  PacketNumber currentRoundTripEnd_ = -1;
  std::uint64_t numLossEventsInRound_ = 0;
  ByteCount bytesLostInRound_ = 0;
  congestion::WindowedFilter<Bandwidth> maxBandwidth_{10, congestion::FilterEmpty::kZeroValue};
  Duration minRtt_{};
  Instant minRttTimestamp_{};
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  ByteCount maxCongestionWindow_;
  // Four datagrams of 1,280 bytes. It does not follow the datagram size, so at 1,452 only three
  // whole ones fit.
  ByteCount minCongestionWindow_ = 5'120;
  double congestionWindowGain_ = kHighCwndGain;
  bool isAtFullBandwidth_ = false;
  std::uint64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  Instant exitProbeRttAt_{};
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  RecoveryState recoveryState_ = RecoveryState::kNotInRecovery;
  PacketNumber endRecoveryAt_ = -1;
  ByteCount recoveryWindow_;
  ByteCount maxDatagramSize_;
  ByteCount bytesInFlight_ = 0;
  // Declared last, so it is built after the other members and destroyed before them.
  congestion::Pacer pacer_;
};

}  // namespace veyra::transport::tuic::congestion_v2
