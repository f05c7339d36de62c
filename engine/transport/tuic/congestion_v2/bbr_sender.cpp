/*
 * Runs a BBR sender: the largest recent delivery rate sets the pacing rate and, with the smallest
 * RTT, the congestion window. Each send passes through the pacer and the sampler. Each congestion
 * event updates the round and recovery state, takes a sample, refreshes both estimates, moves the
 * mode, and only then recomputes the windows; later steps read what earlier ones wrote, so the
 * order matters. The mode goes from STARTUP through DRAIN to PROBE_BW, and PROBE_RTT interrupts
 * any of them when the RTT estimate expires.
 */
#include "engine/transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>

namespace veyra::transport::tuic::congestion_v2 {

namespace {

using namespace std::chrono_literals;

constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kProbeRttTime = 200ms;
constexpr Duration kDefaultMinRtt = 100ms;
constexpr ByteCount kProbeRttFlightAllowance = 1'452;
constexpr std::uint64_t kMinPacingRate = 65'536;  // bytes per second
constexpr ByteCount kInitialPacerBudget = 12'800;
// Both loss limits must be met: with 500,000 bytes in flight, eight loss events end STARTUP only
// if more than 10,000 bytes were lost in the round.
constexpr std::uint64_t kLossEventsToExitStartup = 8;
constexpr double kLossRateToExitStartup = 0.02;

}  // namespace

// The pacer's callback captures this, so a copied or moved sender would pace by the old object.
// The recovery window starts at the maximum.
BbrSender::BbrSender(const congestion::Clock& clock, ByteCount initialMaxDatagramSize,
                     ByteCount initialCongestionWindow, ByteCount maxCongestionWindow)
    : clock_(&clock),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      recoveryWindow_(maxCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      pacer_([this] { return BandwidthForPacer(); }, initialMaxDatagramSize, kInitialPacerBudget) {}

// The gain times the best bandwidth, turned from bits into bytes: 80 Mbit/s at a gain of 2 gives
// 20,000,000 bytes/s. Before any sample the best is 0 and the floor applies.
std::uint64_t BbrSender::BandwidthForPacer() const {
  const double rate = congestionWindowGain_ * static_cast<double>(maxBandwidth_.GetBest()) / 8;
  // Converting a double beyond 64 bits is undefined, so it is capped, one below the value that
  // means unbounded.
  const std::uint64_t bytes =
      rate >= 18446744073709551615.0 ? UINT64_MAX - 1 : static_cast<std::uint64_t>(rate);
  return std::max(bytes, kMinPacingRate);
}

// PROBE_RTT overrides recovery, and recovery can only narrow the window.
ByteCount BbrSender::CurrentWindow() const {
  if (mode_ == Mode::kProbeRtt) return minCongestionWindow_;
  if (recoveryState_ != RecoveryState::kNotInRecovery)
    return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (!congestion::AcceptDatagramSize(maxDatagramSize_, size)) return;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BbrSender::OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber pn,
                             ByteCount bytes, bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSentPacket_ = pn;
  bytesInFlight_ = bytesInFlight;
  // Remembered until the next congestion event, so that an RTT estimate that expired during idle
  // time does not trigger PROBE_RTT.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  // Runs before the app-limited mark below, so a mark set by this send shows in the snapshots of
  // later packets, not in this one's.
  sampler_.OnPacketSent(sentTime, pn, bytes, bytesInFlight, isRetransmittable);
  // Far below the window: the application, not the network, limits the rate.
  if (bytesInFlight < CurrentWindow() - 10 * maxDatagramSize_) sampler_.OnAppLimited();
}

void BbrSender::OnCongestionEventEx(ByteCount priorInFlight, Instant eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // The transport may report an ACK that neither acknowledged nor lost anything.
  if (acked.empty() && lost.empty()) return;
  // The sampler counts acknowledged bytes for tracked packets only, so differences of its totals,
  // not the sizes in the lists, drive the windows.
  const ByteCount ackedBefore = sampler_.TotalBytesAcked();
  const ByteCount lostBefore = sampler_.TotalBytesLost();

  bytesInFlight_ = priorInFlight;
  for (const auto& a : acked) bytesInFlight_ -= a.bytesAcked;
  for (const auto& l : lost) bytesInFlight_ -= l.bytesLost;

  bool newRound = false;
  const bool hasLosses = !lost.empty();
  if (!acked.empty()) {
    const PacketNumber last = acked.back().packetNumber;
    // A round ends when a packet sent after its start is acknowledged: with the end at 20, an ACK
    // of 21 opens a new round that ends at the newest packet sent so far.
    if (currentRoundTripEnd_ == -1 || last > currentRoundTripEnd_) {
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSentPacket_;
      newRound = true;
    }
    if (isAtFullBandwidth_) {
      // Each further loss moves the end of recovery to the newest packet, so leaving it takes an
      // ACK for something sent after the last loss.
      if (hasLosses) endRecoveryAt_ = lastSentPacket_;
      switch (recoveryState_) {
        case RecoveryState::kNotInRecovery:
          if (hasLosses) {
            recoveryState_ = RecoveryState::kConservation;
            // Zero asks CalculateRecoveryWindow to seed the window from the bytes in flight.
            recoveryWindow_ = 0;
            currentRoundTripEnd_ = lastSentPacket_;
          }
          break;
        case RecoveryState::kConservation:
          // One ACK may pass through both states: after a loss with 60 as the newest packet, a
          // loss-free ACK of 61 starts a round and ends recovery at once.
          if (newRound) recoveryState_ = RecoveryState::kGrowth;
          [[fallthrough]];
        case RecoveryState::kGrowth:
          if (!hasLosses && last > endRecoveryAt_) recoveryState_ = RecoveryState::kNotInRecovery;
          break;
      }
    }
  }

  const CongestionEventSample sample =
      sampler_.OnCongestionEvent(eventTime, acked, lost, maxBandwidth_.GetBest(),
                                 congestion::kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid)
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
  if (sampler_.TotalBytesAcked() != ackedBefore) {
    // An app-limited sample shows the application's pace rather than the path's, so it may raise
    // the maximum but not otherwise enter the filter.
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest())
      maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
  }
  bool expired = false;
  if (sample.sampleRtt != congestion::kInfiniteDuration)
    expired = MaybeUpdateMinRtt(eventTime, sample.sampleRtt);

  const ByteCount bytesLost = sampler_.TotalBytesLost() - lostBefore;
  if (hasLosses) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }
  if (newRound && !isAtFullBandwidth_) CheckIfFullBandwidthReached(sample.lastPacketSendState);
  MaybeExitStartupOrDrain();
  MaybeEnterOrExitProbeRtt(eventTime, newRound, expired);

  const ByteCount bytesAcked = sampler_.TotalBytesAcked() - ackedBefore;
  CalculateCongestionWindow(bytesAcked);
  CalculateRecoveryWindow(bytesAcked, bytesLost);

  if (!acked.empty()) {
    // After an ACK of 50 the states from 48 up remain.
    sampler_.RemoveObsoletePackets(acked.back().packetNumber - 2);
  } else {
    sampler_.RemoveObsoletePackets(lost.back().packetNumber + 1);
  }
  // Cleared only after the STARTUP check, so losses reported with the ACK that opens a round count
  // towards the round just ended.
  if (newRound) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

Duration BbrSender::GetMinRtt() const {
  if (minRtt_ != Duration{}) return minRtt_;
  if (rttStats_ != nullptr && rttStats_->MinRTT() != Duration{}) return rttStats_->MinRTT();
  return kDefaultMinRtt;
}

// Tells whether the old minimum had expired, even though the new sample has already replaced it:
// 40 ms set at 0 s gives way to 55 ms at 11 s, and the answer is true.
bool BbrSender::MaybeUpdateMinRtt(Instant eventTime, Duration sampleRtt) {
  const bool expired = minRtt_ != Duration{} && eventTime > minRttTimestamp_ + kMinRttExpiry;
  if (expired || sampleRtt < minRtt_ || minRtt_ == Duration{}) {
    minRtt_ = sampleRtt;
    minRttTimestamp_ = eventTime;
  }
  return expired;
}

// The gain times bandwidth times minimum RTT: 80 Mbit/s over 50 ms is 500,000 bytes, or 1,000,000
// at a gain of 2. Without a bandwidth the initial window stands in.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const ByteCount bdp = congestion::BytesOver(maxBandwidth_.GetBest(), GetMinRtt());
  ByteCount target = congestion::Scale(gain, bdp);
  if (target == 0) target = congestion::Scale(gain, initialCongestionWindow_);
  return std::max(target, minCongestionWindow_);
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& lastState) {
  // An app-limited round proves nothing about the path, so it neither counts as flat nor resets
  // the count.
  if (lastSampleIsAppLimited_) return;
  const Bandwidth best = maxBandwidth_.GetBest();
  // Growth means at least a quarter more than the last mark: after 10 Mbit/s, 12.5 resets the
  // count and 12 adds a flat round.
  if (best >= congestion::ScaleBandwidth(1.25, bandwidthAtLastRound_)) {
    bandwidthAtLastRound_ = best;
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  ++roundsWithoutBandwidthGain_;
  if (roundsWithoutBandwidthGain_ >= kNumStartupRtts) {
    isAtFullBandwidth_ = true;
    return;
  }
  // Heavy loss in this round ends STARTUP without waiting for three flat rounds.
  if (numLossEventsInRound_ >= kLossEventsToExitStartup && lastState.isValid &&
      lastState.bytesInFlight > 0 && bytesLostInRound_ > 0 &&
      bytesLostInRound_ > static_cast<ByteCount>(kLossRateToExitStartup *
                                                 static_cast<double>(lastState.bytesInFlight)))
    isAtFullBandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain() {
  if (mode_ == Mode::kStartup && isAtFullBandwidth_) {
    mode_ = Mode::kDrain;
    congestionWindowGain_ = kHighCwndGain;
  }
  // Tested separately from the step above, so a sender with little in flight can pass DRAIN within
  // one event.
  if (mode_ == Mode::kDrain && bytesInFlight_ <= GetTargetCongestionWindow(1.0))
    EnterProbeBandwidthMode();
}

void BbrSender::EnterProbeBandwidthMode() {
  mode_ = Mode::kProbeBw;
  congestionWindowGain_ = kCongestionWindowGainConstant;
}

void BbrSender::MaybeEnterOrExitProbeRtt(Instant eventTime, bool newRound, bool expired) {
  if (expired && !exitingQuiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    exitProbeRttAt_ = Instant{};
  }
  if (mode_ == Mode::kProbeRtt) {
    // The small window holds the rate down, so samples taken now must not pass for the path's
    // bandwidth.
    sampler_.OnAppLimited();
    // The 200 ms start only once the flight has drained to about the minimum window; leaving also
    // needs a full round after that.
    if (exitProbeRttAt_ == Instant{}) {
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttFlightAllowance) {
        exitProbeRttAt_ = eventTime + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (newRound) probeRttRoundPassed_ = true;
      if (eventTime >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Renews the estimate's age, or it could expire again soon after the probe.
        minRttTimestamp_ = eventTime;
        if (isAtFullBandwidth_) {
          EnterProbeBandwidthMode();
        } else {
          mode_ = Mode::kStartup;
          congestionWindowGain_ = kHighCwndGain;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BbrSender::CalculateCongestionWindow(ByteCount bytesAcked) {
  // The stored window is left as it was, ready for use when the probe ends.
  if (mode_ == Mode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_)
    target = congestion::SaturateBytes(static_cast<congestion::Int128>(target) +
                                       sampler_.MaxAckHeight());
  if (isAtFullBandwidth_) {
    // Growth is limited to the bytes acknowledged, but a drop is immediate: from 200,000 with
    // 5,000 acknowledged, a target of 300,000 gives 205,000 and a target of 180,000 gives 180,000.
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::max(congestionWindow_, minCongestionWindow_);
  congestionWindow_ = std::min(congestionWindow_, maxCongestionWindow_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
  if (recoveryState_ == RecoveryState::kNotInRecovery) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = bytesInFlight_ + bytesAcked;
  } else {
    // With a window of 100,000, 4,000 lost and 6,000 acknowledged, conservation gives 96,000 and
    // growth 102,000, if the floor below is lower.
    recoveryWindow_ = bytesLost > recoveryWindow_ ? maxDatagramSize_ : recoveryWindow_ - bytesLost;
    if (recoveryState_ == RecoveryState::kGrowth) recoveryWindow_ += bytesAcked;
    // Leaves room to send at least as much as was just acknowledged.
    recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
  }
  recoveryWindow_ = std::max(recoveryWindow_, minCongestionWindow_);
}

}  // namespace veyra::transport::tuic::congestion_v2
