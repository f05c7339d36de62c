/*
 * Turns sent and acknowledged packets into delivery-rate samples. Each tracked send stores a
 * snapshot of the running totals and of the last acknowledged packet. An acknowledgement removes
 * the snapshot and compares it with the present totals, while a loss removes it without a sample.
 * A packet that isn't tracked yields an empty result.
 */
#include "engine/transport/tuic/congestion/bandwidth_sampler.h"

#include <algorithm>

namespace veyra::transport::tuic::congestion {

void BandwidthSampler::OnPacketSent(Instant sentTime, PacketNumber pn, ByteCount bytes,
                                    ByteCount bytesInFlight, bool isRetransmittable) {
  // Recorded for untracked packets too, because OnAppLimited marks the end of its phase with it.
  lastSendPacket_ = pn;
  if (!isRetransmittable) return;
  totalBytesSent_ += bytes;
  // With nothing in flight, the reference point restarts at this send so that idle time doesn't
  // dilute the rate.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    lastAckedPacketSentTime_ = sentTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  if (connectionStats_.contains(pn)) return;
  connectionStats_.emplace(
      pn, ConnectionStateOnSentPacket{pn, sentTime, bytes, totalBytesSentAtLastAckedPacket_,
                                      lastAckedPacketSentTime_, lastAckedPacketAckTime_,
                                      SendTimeState{true, isAppLimited_, totalBytesSent_,
                                                    totalBytesAcked_, totalBytesLost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(Instant ackTime, PacketNumber pn) {
  auto it = connectionStats_.find(pn);
  if (it == connectionStats_.end()) return {};
  ConnectionStateOnSentPacket s = it->second;
  connectionStats_.erase(it);

  totalBytesAcked_ += s.size;
  totalBytesSentAtLastAckedPacket_ = s.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = s.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  // The phase ends with the first acknowledgement of a packet sent after the mark: marked at 20,
  // packet 21 ends it.
  if (pn > endOfAppLimitedPhase_) isAppLimited_ = false;

  if (s.lastAckedPacketSentTime == Instant{}) return {};
  // Stays unbounded when the send times don't advance, which leaves the ack rate to decide the
  // minimum.
  Bandwidth sendRate = kInfiniteBandwidth;
  if (s.sendTime > s.lastAckedPacketSentTime) {
    sendRate =
        BandwidthFromDelta(s.sendTimeState.totalBytesSent - s.totalBytesSentAtLastAckedPacket,
                           s.sendTime - s.lastAckedPacketSentTime);
  }
  if (ackTime <= s.lastAckedPacketAckTime) return {};
  // Example: 12,000 bytes sent over 5 ms but acknowledged over 10 ms give the ack rate, half the
  // send rate.
  Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked_ - s.sendTimeState.totalBytesAcked,
                                         ackTime - s.lastAckedPacketAckTime);
  return {std::min(sendRate, ackRate), ackTime - s.sendTime, s.sendTimeState};
}

SendTimeState BandwidthSampler::OnCongestionEvent(PacketNumber pn) {
  auto it = connectionStats_.find(pn);
  if (it == connectionStats_.end()) return {};
  SendTimeState state = it->second.sendTimeState;
  totalBytesLost_ += it->second.size;
  connectionStats_.erase(it);
  return state;
}

void BandwidthSampler::OnAppLimited() {
  isAppLimited_ = true;
  endOfAppLimitedPhase_ = lastSendPacket_;
}

}  // namespace veyra::transport::tuic::congestion
