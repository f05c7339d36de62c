// The event-based delivery-rate sampler of the second-generation BBR sender: each ACK yields
// one congestion-event sample (largest rate, smallest RTT, the send state of the event's last
// packet) and an ack-height tracker measures bytes acknowledged beyond what the bandwidth
// explains. Per-packet state lives in a packet-number-indexed ring until `RemoveUpTo`.
#pragma once

#include <span>

#include "engine/common/quic/congestion.h"
#include "engine/transport/tuic/congestion/units.h"
#include "engine/transport/tuic/congestion/windowed_filter.h"
#include "engine/transport/tuic/congestion_v2/packet_number_indexed_queue.h"

namespace veyra::transport::tuic::congestion_v2 {

using congestion::Bandwidth;
using congestion::ByteCount;
using congestion::Duration;
using congestion::Instant;
using congestion::PacketNumber;

// A snapshot of the sampler's totals at the moment a packet left. A default one has isValid false,
// which is how a lookup of an untracked packet is reported.
struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount bytesInFlight = 0;
};

// What an ACK needs to compute the packet's rates: its own send time and size, plus the reference
// point (the last acknowledged packet's totals and times) as it stood at the send.
struct ConnectionStateOnSentPacket {
  Instant sentTime{};
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Instant lastAckedPacketSentTime{};
  Instant lastAckedPacketAckTime{};
  SendTimeState sendTimeState;
};

struct CongestionEventSample {
  // Zero when no acknowledged packet gave a rate, so callers must not take it for a measured
  // bandwidth.
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  // The unbounded start lets the smallest RTT win, and remains as the mark for an event without
  // one.
  Duration sampleRtt = congestion::kInfiniteDuration;
  SendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

struct ExtraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta{};
  std::uint64_t round = 0;
};

// Orders events by extraAcked alone. The filter's emptiness check uses this too, so a best record
// with no extra bytes counts as empty whatever its other fields hold.
struct MaxExtraAckedEventFunc {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extraAcked > b.extraAcked ? 1 : (a.extraAcked == b.extraAcked ? 0 : -1);
  }
};

// Groups ACKs into epochs and keeps the largest excess over a window counted in round trips, not
// in time.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(std::uint64_t windowLength)
      : filter_(windowLength, congestion::FilterEmpty::kZeroValue) {}
  ByteCount Update(Bandwidth bandwidth, bool isNewMaxBandwidth, std::uint64_t roundTripCount,
                   PacketNumber lastSentPacket, PacketNumber lastAckedPacket, Instant ackTime,
                   ByteCount bytesAcked);
  ByteCount Get() const { return filter_.GetBest().extraAcked; }
  std::uint64_t NumAckAggregationEpochs() const { return numAckAggregationEpochs_; }

 private:
  congestion::WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc> filter_;
  // Instant{} until the first ACK, which therefore opens an epoch without being compared with
  // anything.
  Instant aggregationEpochStartTime_{};
  ByteCount aggregationEpochBytes_ = 0;
  PacketNumber lastSentPacketNumberBeforeEpoch_ = -1;
  std::uint64_t numAckAggregationEpochs_ = 0;
  // At 1.0 an epoch lasts while its bytes exceed the expected count; a larger factor would end
  // epochs sooner.
  double ackAggregationBandwidthThreshold_ = 1.0;
};

// Owns the per-packet states and the running totals. The owner has to call RemoveObsoletePackets
// as packets are settled, because an ACK or a loss reads its entry without removing it.
class BandwidthSampler {
 public:
  explicit BandwidthSampler(std::uint64_t maxHeightTrackerWindowLength)
      : maxAckHeightTracker_(maxHeightTrackerWindowLength) {}

  void OnPacketSent(Instant sentTime, PacketNumber pn, ByteCount bytes, ByteCount bytesInFlight,
                    bool isRetransmittable);
  CongestionEventSample OnCongestionEvent(Instant ackTime,
                                          std::span<const quic::AckedPacketInfo> acked,
                                          std::span<const quic::LostPacketInfo> lost,
                                          Bandwidth maxBandwidth, Bandwidth estBandwidthUpperBound,
                                          std::uint64_t roundTripCount);
  // Counts the loss whether or not the packet is tracked.
  SendTimeState OnPacketLost(PacketNumber pn, ByteCount bytesLost);
  void OnAppLimited();
  bool IsAppLimited() const { return isAppLimited_; }
  // Drops the states below leastUnacked and keeps that number itself; a dropped packet
  // acknowledged later counts as untracked.
  void RemoveObsoletePackets(PacketNumber leastUnacked) {
    connectionStateMap_.RemoveUpTo(leastUnacked);
  }
  ByteCount MaxAckHeight() const { return maxAckHeightTracker_.Get(); }

  ByteCount TotalBytesSent() const { return totalBytesSent_; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  const PacketNumberIndexedQueue<ConnectionStateOnSentPacket>& Queue() const {
    return connectionStateMap_;
  }

 private:
  // The result for one acknowledged packet; stateAtSend.isValid tells whether the other fields
  // mean anything.
  struct PacketSample {
    Bandwidth bandwidth = 0;
    Duration rtt{};
    Bandwidth sendRate = congestion::kInfiniteBandwidth;
    SendTimeState stateAtSend;
  };
  PacketSample OnPacketAcknowledged(Instant ackTime, PacketNumber pn);
  ByteCount OnAckEventEnd(Bandwidth bandwidth, bool isNewMaxBandwidth, std::uint64_t round);

  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  // This and the two times below form the reference point copied into each tracked send. They move
  // together, on an ACK of a tracked packet or on a send with nothing in flight.
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  Instant lastAckedPacketSentTime_{};
  Instant lastAckedPacketAckTime_{};
  PacketNumber lastSentPacket_ = -1;
  PacketNumber lastAckedPacket_ = -1;
  bool isAppLimited_ = false;
  // The last packet sent when the limited phase was last marked; -1 before any phase.
  PacketNumber endOfAppLimitedPhase_ = -1;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStateMap_;
  MaxAckHeightTracker maxAckHeightTracker_;
  // The value of totalBytesAcked_ at the last ACK that fed the tracker; the difference is what the
  // next one adds.
  ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
};

}  // namespace veyra::transport::tuic::congestion_v2
