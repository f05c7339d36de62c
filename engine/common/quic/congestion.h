// The pluggable congestion controller of a QUIC connection and the RTT statistics it may read.
// The connection calls the operations in this order of concern, on its own context only:
// SetRTTStatsProvider once at installation, before anything else; CanSend before every send,
// then HasPacingBudget, and TimeUntilSend when pacing holds the next send back; OnPacketSent
// for every packet; for each ACK, OnPacketAcked per newly acknowledged in-flight packet
// (ascending, after the ACK's loss detection), OnCongestionEvent per lost packet,
// MaybeExitSlowStart when the largest acknowledged advanced (after the RTT update), and
// OnCongestionEventEx once per ACK that acknowledged or lost anything and once per loss-timer
// expiry that lost packets, with no acknowledgements (controllers deriving from
// CongestionControlEx only). Packet numbers rise across all packet number spaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace veyra::quic {

using ByteCount = std::int64_t;
using PacketNumber = std::int64_t;
using Duration = std::chrono::nanoseconds;
// Instants of the connection's monotonic clock; Instant{} means "not set" or "now".
using Instant = std::chrono::steady_clock::time_point;

class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  // Each is zero until the first RTT sample.
  virtual Duration MinRTT() const = 0;
  virtual Duration LatestRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
};

struct AckedPacketInfo {
  PacketNumber packetNumber = 0;
  ByteCount bytesAcked = 0;
  Instant receivedTime{};  // always Instant{}
};

struct LostPacketInfo {
  PacketNumber packetNumber = 0;
  ByteCount bytesLost = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  // The connection's RTT statistics; it outlives the controller.
  virtual void SetRTTStatsProvider(const RTTStatsProvider* provider) = 0;
  // When the next packet may leave while pacing-limited (Instant{}: now).
  virtual Instant TimeUntilSend(ByteCount bytesInFlight) = 0;
  // Whether a full datagram may leave at `now`.
  virtual bool HasPacingBudget(Instant now) = 0;
  // The datagram size grew (it never shrinks).
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // Every packet sent; `bytesInFlight` includes this packet when it is ack-eliciting.
  virtual void OnPacketSent(Instant sentTime, ByteCount bytesInFlight, PacketNumber pn,
                            ByteCount bytes, bool isRetransmittable) = 0;
  // Whether the window allows another packet.
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight,
                             Instant eventTime) = 0;
  // A lost packet (path-MTU probes excluded).
  virtual void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  // Part of the interface; the connection does not call these.
  virtual bool InSlowStart() = 0;
  virtual bool InRecovery() = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
};

// A controller that also takes each ACK as a whole.
class CongestionControlEx : public CongestionControl {
 public:
  // Both lists ascend by packet number.
  virtual void OnCongestionEventEx(ByteCount priorInFlight, Instant eventTime,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
};

using CongestionControlPtr = std::unique_ptr<CongestionControl>;

}  // namespace veyra::quic
