/*
 * Turns sent, acknowledged and lost packets into delivery-rate and RTT samples, and measures how
 * far ACKs run ahead of the bandwidth. Each tracked send stores a snapshot of the running totals;
 * when its ACK comes, differences in bytes and time give a send rate and an ack rate, and the
 * smaller is the sample. One congestion event counts its losses first, then folds its ACKs into a
 * single result, and last feeds the newly acknowledged bytes to the ack-height tracker. A send
 * must be recorded before its ACK arrives, or it yields no sample.
 */
#include "engine/transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>

namespace veyra::transport::tuic::congestion_v2 {

using congestion::BandwidthFromDelta;
using congestion::Int128;
using congestion::kInfiniteBandwidth;

// Returns the bytes an aggregation epoch holds beyond what the bandwidth explains, or 0 when this
// ACK opens a new epoch. At 16 Mbit/s, an epoch opened with 6,000 bytes expects 4,000 after 2 ms;
// an ACK of 3,000 more then gives 9,000 - 4,000 = 5,000.
ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool, std::uint64_t roundTripCount,
                                      PacketNumber lastSentPacket, PacketNumber, Instant ackTime,
                                      ByteCount bytesAcked) {
  if (aggregationEpochStartTime_ != Instant{}) {
    const Duration delta = ackTime - aggregationEpochStartTime_;
    const ByteCount expected =
        congestion::SaturateBytes(static_cast<Int128>(bandwidth) * delta.count() / 8'000'000'000);
    // The comparison uses the bytes held before this ACK, so an epoch ends once its earlier ACKs
    // no longer run ahead of the bandwidth.
    if (aggregationEpochBytes_ >
        static_cast<ByteCount>(ackAggregationBandwidthThreshold_ * static_cast<double>(expected))) {
      aggregationEpochBytes_ += bytesAcked;
      const ByteCount extra = aggregationEpochBytes_ - expected;
      filter_.Update({extra, aggregationEpochBytes_, delta, 0}, roundTripCount);
      return extra;
    }
  }
  aggregationEpochBytes_ = bytesAcked;
  aggregationEpochStartTime_ = ackTime;
  lastSentPacketNumberBeforeEpoch_ = lastSentPacket;
  ++numAckAggregationEpochs_;
  return 0;
}

void BandwidthSampler::OnPacketSent(Instant sentTime, PacketNumber pn, ByteCount bytes,
                                    ByteCount bytesInFlight, bool isRetransmittable) {
  lastSentPacket_ = pn;
  if (!isRetransmittable) return;
  totalBytesSent_ += bytes;
  // With nothing in flight, this send becomes the reference point for both rates, which keeps the
  // idle time before it out of them.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    lastAckedPacketSentTime_ = sentTime;
  }
  const ConnectionStateOnSentPacket state{
      sentTime,
      bytes,
      totalBytesSentAtLastAckedPacket_,
      lastAckedPacketSentTime_,
      lastAckedPacketAckTime_,
      SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_,
                    bytesInFlight + bytes}};
  connectionStateMap_.Emplace(pn, &state);
}

// Returns an empty sample when no rate can be formed. An untracked packet leaves the byte totals
// alone, while a tracked one advances them even if it gives no sample.
BandwidthSampler::PacketSample BandwidthSampler::OnPacketAcknowledged(Instant ackTime,
                                                                      PacketNumber pn) {
  lastAckedPacket_ = pn;
  const ConnectionStateOnSentPacket* s = connectionStateMap_.GetEntry(pn);
  if (s == nullptr) return {};
  totalBytesAcked_ += s->size;
  totalBytesSentAtLastAckedPacket_ = s->sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = s->sentTime;
  lastAckedPacketAckTime_ = ackTime;
  // The phase ends only with a packet sent after its last one: if it ended at 40, an ACK of 40
  // keeps the flag and an ACK of 41 clears it.
  if (endOfAppLimitedPhase_ == -1 || endOfAppLimitedPhase_ < pn) isAppLimited_ = false;
  if (s->lastAckedPacketSentTime == Instant{}) return {};

  // Stays unbounded when the packet left at the reference instant itself, so the ack rate alone
  // decides the minimum below.
  Bandwidth sendRate = kInfiniteBandwidth;
  if (s->sentTime > s->lastAckedPacketSentTime) {
    sendRate =
        BandwidthFromDelta(s->sendTimeState.totalBytesSent - s->totalBytesSentAtLastAckedPacket,
                           s->sentTime - s->lastAckedPacketSentTime);
  }
  // An interval of zero or less would break the division in BandwidthFromDelta.
  if (ackTime <= s->lastAckedPacketAckTime) return {};
  const Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked_ - s->sendTimeState.totalBytesAcked,
                                               ackTime - s->lastAckedPacketAckTime);
  return {std::min(sendRate, ackRate), ackTime - s->sentTime, sendRate, s->sendTimeState};
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber pn, ByteCount bytesLost) {
  totalBytesLost_ += bytesLost;
  const ConnectionStateOnSentPacket* s = connectionStateMap_.GetEntry(pn);
  return s != nullptr ? s->sendTimeState : SendTimeState{};
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(
    Instant ackTime, std::span<const quic::AckedPacketInfo> acked,
    std::span<const quic::LostPacketInfo> lost, Bandwidth maxBandwidth,
    Bandwidth estBandwidthUpperBound, std::uint64_t roundTripCount) {
  CongestionEventSample ev;
  SendTimeState lastLostState;
  for (const auto& l : lost) {
    SendTimeState s = OnPacketLost(l.packetNumber, l.bytesLost);
    if (s.isValid) lastLostState = s;
  }
  if (acked.empty()) {
    ev.lastPacketSendState = lastLostState;
    return ev;
  }

  SendTimeState lastAckedState;
  for (const auto& a : acked) {
    PacketSample s = OnPacketAcknowledged(ackTime, a.packetNumber);
    if (!s.stateAtSend.isValid) continue;
    lastAckedState = s.stateAtSend;
    // A zero RTT marks a sample that was cut short, and must not become the minimum.
    if (s.rtt != Duration{}) ev.sampleRtt = std::min(ev.sampleRtt, s.rtt);
    if (s.bandwidth > ev.sampleMaxBandwidth) {
      ev.sampleMaxBandwidth = s.bandwidth;
      ev.sampleIsAppLimited = s.stateAtSend.isAppLimited;
    }
  }

  if (!lastLostState.isValid) {
    ev.lastPacketSendState = lastAckedState;
  } else if (!lastAckedState.isValid) {
    ev.lastPacketSendState = lastLostState;
  } else {
    // Both lists must be ascending, since back() stands for the highest number: last lost 7 and
    // last acknowledged 9 selects the state of 9.
    ev.lastPacketSendState =
        lost.back().packetNumber > acked.back().packetNumber ? lastLostState : lastAckedState;
  }

  const bool isNewMaxBandwidth = ev.sampleMaxBandwidth > maxBandwidth;
  ev.extraAcked =
      OnAckEventEnd(std::min(estBandwidthUpperBound, std::max(maxBandwidth, ev.sampleMaxBandwidth)),
                    isNewMaxBandwidth, roundTripCount);
  return ev;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth, bool isNewMaxBandwidth,
                                          std::uint64_t round) {
  // Stays zero when the whole ACK covered untracked packets; returning early keeps such an ACK
  // from opening an empty epoch.
  const ByteCount newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  return maxAckHeightTracker_.Update(bandwidth, isNewMaxBandwidth, round, lastSentPacket_,
                                     lastAckedPacket_, lastAckedPacketAckTime_, newlyAcked);
}

void BandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  endOfAppLimitedPhase_ = lastSentPacket_;
}

}  // namespace veyra::transport::tuic::congestion_v2
