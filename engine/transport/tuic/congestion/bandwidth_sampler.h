// The delivery-rate sampler of the first-generation BBR sender: the sampler's totals when each
// ack-eliciting packet left, kept per packet number until it is acknowledged or lost, give one
// rate sample per acknowledgement (the smaller of the send and the ack rate).
#pragma once

#include <unordered_map>

#include "engine/transport/tuic/congestion/units.h"

namespace veyra::transport::tuic::congestion {

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = 0;
  Instant sendTime{};
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  Instant lastAckedPacketSentTime{};
  Instant lastAckedPacketAckTime{};
  SendTimeState sendTimeState;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = kInfiniteDuration;
  SendTimeState stateAtSend;
};

class BandwidthSampler {
 public:
  void OnPacketSent(Instant sentTime, PacketNumber pn, ByteCount bytes, ByteCount bytesInFlight,
                    bool isRetransmittable);
  BandwidthSample OnPacketAcked(Instant ackTime, PacketNumber pn);
  // A lost packet: its state is dropped and, when it was tracked, its size counted as lost.
  SendTimeState OnCongestionEvent(PacketNumber pn);
  void OnAppLimited();

  bool IsAppLimited() const { return isAppLimited_; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  std::size_t Tracked() const { return connectionStats_.size(); }

 private:
  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  Instant lastAckedPacketSentTime_{};
  Instant lastAckedPacketAckTime_{};
  PacketNumber lastSendPacket_ = 0;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = 0;
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> connectionStats_;
};

}  // namespace veyra::transport::tuic::congestion
