/*
 * Sets the congestion window and the pacing rate from acknowledgements and losses. Sends feed the
 * pacer and the sampler; a congestion event then updates rounds, bandwidth, minimum RTT, recovery
 * state and mode before the two windows, which are computed from them. CurrentWindow picks the
 * window in force, and BandwidthEstimate derives a rate from it that feeds back into the pacer and
 * the window target. The ack path uses the in-flight count left by the latest send-side call.
 */
#include "engine/transport/tuic/congestion/bbr_sender.h"

#include <algorithm>

namespace veyra::transport::tuic::congestion {

namespace {

constexpr Duration kMinRttExpiry = std::chrono::seconds(10);
constexpr Duration kProbeRttTime = std::chrono::milliseconds(200);
constexpr Duration kDefaultMinRtt = std::chrono::milliseconds(100);
constexpr double kStartupGrowthTarget = 1.25;

}  // namespace

// The pacer's callback captures `this`, so the sender must stay at one address.
BbrSender::BbrSender(const Clock& clock, ByteCount initialMaxDatagramSize,
                     ByteCount initialCongestionWindow, ByteCount initialRecoveryWindow)
    : clock_(&clock),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      recoveryWindow_(initialRecoveryWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      pacer_([this] { return AdjustedRate(BandwidthEstimate()); }, initialMaxDatagramSize) {}

Bandwidth BbrSender::BandwidthEstimate() const {
  if (rttStats_ == nullptr || rttStats_->SmoothedRTT() <= Duration{}) return kInfiniteBandwidth;
  // Example: a window of 40,064 bytes over 100 ms is 400,640 bytes, or 3,205,120 bits, per second.
  std::uint64_t perSecond = static_cast<std::uint64_t>(CurrentWindow()) * 1'000'000'000ull /
                            static_cast<std::uint64_t>(Nanos(rttStats_->SmoothedRTT()));
  return perSecond * 8;
}

ByteCount BbrSender::CurrentWindow() const {
  // The probe overrides the stored window without changing it, so the sender can resume from the
  // old value.
  if (mode_ == Mode::kProbeRtt) return MinCongestionWindow();
  if (recoveryState_ != RecoveryState::kNotInRecovery)
    return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

ByteCount BbrSender::GetCongestionWindow() { return CurrentWindow(); }

Instant BbrSender::TimeUntilSend(ByteCount bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return pacer_.TimeUntilSend();
}

bool BbrSender::HasPacingBudget(Instant now) { return pacer_.Budget(now) >= maxDatagramSize_; }

bool BbrSender::CanSend(ByteCount bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return bytesInFlight < CurrentWindow();
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (!AcceptDatagramSize(maxDatagramSize_, size)) return;
  // A window resting on the floor moves with it: from 1252 to 1452 bytes, 5008 becomes 5808.
  if (congestionWindow_ == MinCongestionWindow()) congestionWindow_ = 4 * size;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BbrSender::OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber pn,
                             ByteCount bytes, bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = pn;
  bytesInFlight_ = bytesInFlight;
  // Sending resumes after an idle, app-limited spell; the flag keeps the next event from entering
  // PROBE_RTT just because the minimum RTT aged meanwhile.
  if (bytesInFlight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_ == Instant{}) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, pn, bytes, bytesInFlight, isRetransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount, Instant eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // The transport may report an ACK that neither acknowledged nor lost anything.
  if (acked.empty() && lost.empty()) return;
  const ByteCount ackedBefore = sampler_.TotalBytesAcked();
  ByteCount bytesLost = 0;
  for (const auto& l : lost) {
    sampler_.OnCongestionEvent(l.packetNumber);
    bytesLost += l.bytesLost;
  }

  bool newRound = false;
  bool expired = false;
  if (!acked.empty()) {
    // Taken as the largest number, so `acked` must be in ascending order.
    const PacketNumber last = acked.back().packetNumber;
    // A round ends when a packet sent after the mark is acknowledged: with the mark at 20, packet
    // 21 ends it and the mark moves to the latest packet sent.
    if (currentRoundTripEnd_ == 0 || last > currentRoundTripEnd_) {
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSendPacket_;
      newRound = true;
    }
    expired = UpdateBandwidthAndMinRtt(eventTime, acked);

    const bool hasLosses = !lost.empty();
    // Each loss postpones the exit: recovery ends at a loss-free event that acknowledges a packet
    // sent after this point.
    if (hasLosses) endRecoveryAt_ = lastSendPacket_;
    switch (recoveryState_) {
      case RecoveryState::kNotInRecovery:
        if (hasLosses) {
          recoveryState_ = RecoveryState::kConservation;
          // Zero tells CalculateRecoveryWindow to seed the window from the bytes in flight.
          recoveryWindow_ = 0;
          // Conservation lasts a whole round from here.
          currentRoundTripEnd_ = lastSendPacket_;
        }
        break;
      case RecoveryState::kConservation:
        if (newRound) recoveryState_ = RecoveryState::kGrowth;
        [[fallthrough]];
      case RecoveryState::kGrowth:
        if (!hasLosses && last > endRecoveryAt_) recoveryState_ = RecoveryState::kNotInRecovery;
        break;
    }
    UpdateAckAggregationBytes(eventTime, sampler_.TotalBytesAcked() - ackedBefore);
  }

  if (newRound && !isAtFullBandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain();
  MaybeEnterOrExitProbeRtt(eventTime, newRound, expired);

  const ByteCount bytesAcked = sampler_.TotalBytesAcked() - ackedBefore;
  CalculateCongestionWindow(bytesAcked);
  CalculateRecoveryWindow(bytesAcked, bytesLost);
}

bool BbrSender::UpdateBandwidthAndMinRtt(Instant eventTime,
                                         std::span<const quic::AckedPacketInfo> acked) {
  Duration sampleMinRtt = kInfiniteDuration;
  for (const auto& a : acked) {
    BandwidthSample s = sampler_.OnPacketAcked(eventTime, a.packetNumber);
    lastSampleIsAppLimited_ = s.stateAtSend.isAppLimited;
    // An app-limited sample shows what the sender offered, not what the path can carry, so it
    // counts only above the estimate.
    if (!s.stateAtSend.isAppLimited || s.bandwidth > BandwidthEstimate())
      maxBandwidth_.Update(s.bandwidth, roundTripCount_);
    if (s.rtt > Duration{}) sampleMinRtt = std::min(sampleMinRtt, s.rtt);
  }
  if (sampleMinRtt == kInfiniteDuration) return false;
  // After 10 s the old minimum gives way even to a larger sample, and the caller may start
  // PROBE_RTT.
  const bool expired = minRtt_ > Duration{} && eventTime > minRttTimestamp_ + kMinRttExpiry;
  if (expired || minRtt_ == Duration{} || sampleMinRtt < minRtt_) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = eventTime;
  }
  return expired;
}

// Measures how far acknowledgements run ahead of the best bandwidth. An epoch restarts once its
// bytes no longer exceed the expected ones; otherwise the excess is recorded: 12,000 bytes held,
// 3,000 new and 10,000 expected record 5,000.
void BbrSender::UpdateAckAggregationBytes(Instant eventTime, ByteCount newlyAcked) {
  const ByteCount expected =
      BytesOver(maxBandwidth_.GetBest(), eventTime - aggregationEpochStartTime_);
  if (aggregationEpochBytes_ <= expected) {
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = eventTime;
    return;
  }
  aggregationEpochBytes_ += newlyAcked;
  maxAckHeight_.Update(aggregationEpochBytes_ - expected, roundTripCount_);
}

void BbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  const Bandwidth estimate = BandwidthEstimate();
  // The baseline moves only on a gain of a quarter, so small gains add up: from 10 Mbit/s, rounds
  // at 11 and 12 count as no gain, but 12.5 resets the count.
  if (estimate >= ScaleBandwidth(kStartupGrowthTarget, bandwidthAtLastRound_)) {
    bandwidthAtLastRound_ = estimate;
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  if (++roundsWithoutBandwidthGain_ >= kNumStartupRtts) isAtFullBandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain() {
  if (mode_ == Mode::kStartup && isAtFullBandwidth_) {
    mode_ = Mode::kDrain;
    congestionWindowGain_ = kHighCwndGain;
  }
  // Drained once the flight fits one bandwidth-delay product; both switches can happen in the same
  // event.
  if (mode_ == Mode::kDrain && bytesInFlight_ <= GetTargetCongestionWindow(1.0))
    EnterProbeBandwidthMode();
}

void BbrSender::EnterProbeBandwidthMode() {
  mode_ = Mode::kProbeBw;
  congestionWindowGain_ = kCongestionWindowGainConst;
}

void BbrSender::MaybeEnterOrExitProbeRtt(Instant eventTime, bool newRound, bool expired) {
  if (expired && !exitingQuiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    exitProbeRttAt_ = Instant{};
  }
  if (mode_ == Mode::kProbeRtt) {
    // The small window holds the rate down, so packets sent during the probe are marked
    // app-limited.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == Instant{}) {
      // The 200 ms start only when the flight is nearly at the floor: below 5 datagrams, or 6260
      // bytes at 1252 each.
      if (bytesInFlight_ < MinCongestionWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = eventTime + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (newRound) probeRttRoundPassed_ = true;
      if (eventTime >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Counts the 10 s expiry from the end of the probe, not from its start.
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

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const Duration rtt = minRtt_ > Duration{} ? minRtt_ : kDefaultMinRtt;
  // With 100,000 bytes as the window in force, a smoothed RTT of 100 ms and a minimum of 50 ms,
  // the product is 50,000 bytes; a gain of 2.0 makes the target 100,000.
  const ByteCount bdp = BytesOver(BandwidthEstimate(), rtt);
  ByteCount target = Scale(gain, bdp);
  if (target == 0) target = Scale(gain, initialCongestionWindow_);
  return std::max(target, MinCongestionWindow());
}

void BbrSender::CalculateCongestionWindow(ByteCount bytesAcked) {
  if (mode_ == Mode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_)
    target = SaturateBytes(static_cast<Int128>(target) + maxAckHeight_.GetBest());
  if (isAtFullBandwidth_) {
    // At full bandwidth the window drops to a lower target at once but rises by no more than the
    // acknowledged bytes.
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    // Before full bandwidth this step only grows the window, and does so whatever the target until
    // one initial window has been acknowledged.
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::max(congestionWindow_, MinCongestionWindow());
  congestionWindow_ = std::min(congestionWindow_, MaxCongestionWindow());
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
  if (recoveryState_ == RecoveryState::kNotInRecovery) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = bytesInFlight_ + bytesAcked;
  } else {
    // Example in kGrowth: 50,000 minus 3,000 lost plus 6,000 acknowledged is 53,000; kConservation
    // leaves out the 6,000. A loss larger than the window leaves one datagram instead of a
    // negative value.
    recoveryWindow_ = bytesLost > recoveryWindow_ ? maxDatagramSize_ : recoveryWindow_ - bytesLost;
    if (recoveryState_ == RecoveryState::kGrowth) recoveryWindow_ += bytesAcked;
    // Leaves room to send as many bytes as were just acknowledged, however much was lost.
    recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
  }
  recoveryWindow_ = std::max(recoveryWindow_, MinCongestionWindow());
}

}  // namespace veyra::transport::tuic::congestion
