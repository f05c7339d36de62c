// Loss detection of one connection across its three packet number spaces: sent-packet records,
// ACK processing with RTT samples, packet- and time-threshold loss, and the probe time-out.
// It decides; the connection acts (retransmits, probes, informs the controller).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/quic/frame.h"
#include "engine/common/quic/rtt.h"

namespace veyra::quic {

enum class Space : std::uint8_t { kInitial = 0, kHandshake = 1, kApplication = 2 };
inline constexpr int kSpaces = 3;

inline constexpr PacketNumber kPacketThreshold = 3;

struct StreamChunk {
  std::uint64_t streamId = 0, offset = 0, length = 0;
  bool fin = false;
};
struct CryptoChunk {
  std::uint64_t offset = 0, length = 0;
};

// What the connection records about a packet it sent.
struct SentPacket {
  PacketNumber pn = 0;
  Instant timeSent{};
  ByteCount bytes = 0;
  bool ackEliciting = false;
  bool inFlight = false;
  bool mtuProbe = false;
  // What to send again should it be lost.
  std::vector<StreamChunk> stream;
  std::vector<CryptoChunk> crypto;
  Bytes control;  // retransmittable control frames, encoded back to back
  // The largest acknowledged of an ACK frame it carried.
  std::optional<std::uint64_t> ackLargest;
};

struct AckOutcome {
  std::vector<SentPacket> acked;  // ascending
  std::vector<SentPacket> lost;   // ascending
  ByteCount priorInFlight = 0;
  bool largestNewlyAcked = false;  // the frame's largest acknowledged was newly acknowledged
  bool rttUpdated = false;
};

struct TimeoutOutcome {
  std::vector<SentPacket> lost;  // time-threshold losses (ascending), all of `lostSpace`
  Space lostSpace = Space::kInitial;
  // A probe time-out in this space: send one or two ack-eliciting packets there.
  std::optional<Space> probe;
};

class LossDetection {
 public:
  // What the probe timer needs from the connection's state.
  struct Context {
    bool handshakeConfirmed = false;
    // Client: the server validated our address (we have Handshake keys or an ACK of one).
    bool peerValidatedAddress = true;
    bool isClient = false;
    bool haveHandshakeKeys = false;
    Duration maxAckDelay{};  // the peer's
  };

  explicit LossDetection(RttStats& rtt) : rtt_(rtt) {}

  void OnPacketSent(Space s, SentPacket p);
  // Processes an ACK frame received in space `s`; `ackDelay` is the decoded delay. An ACK of a
  // packet never sent in that space is PROTOCOL_VIOLATION.
  Result<AckOutcome> OnAck(Space s, const AckFrame& ack, Duration ackDelay, Instant now,
                           const Context& ctx);
  // When the loss or probe timer fires (Instant{}: not armed).
  Instant TimerDeadline(const Context& ctx) const;
  TimeoutOutcome OnTimeout(Instant now, const Context& ctx);
  // Keys of a space were dropped: its packets leave flight without being lost.
  std::vector<SentPacket> Discard(Space s);

  ByteCount BytesInFlight() const { return bytesInFlight_; }
  int PtoCount() const { return ptoCount_; }
  bool AckElicitingInFlight(Space s) const { return spaces_[Idx(s)].elicitingInFlight > 0; }
  PacketNumber LargestAcked(Space s) const { return spaces_[Idx(s)].largestAcked; }
  // The packets of a space still in flight (or awaiting their fate), by number.
  const std::map<PacketNumber, SentPacket>& Sent(Space s) const { return spaces_[Idx(s)].sent; }

 private:
  struct SpaceState {
    std::map<PacketNumber, SentPacket> sent;
    PacketNumber largestAcked = -1;
    PacketNumber largestSent = -1;
    Instant lossTime{};
    Instant lastElicitingSent{};
    int elicitingInFlight = 0;
  };
  static int Idx(Space s) { return static_cast<int>(s); }
  void Remove(SpaceState& st, const SentPacket& p);
  std::vector<SentPacket> DetectLost(SpaceState& st, Instant now);
  Instant EarliestLossTime(Space* which) const;
  Instant PtoDeadline(const Context& ctx, Space* which) const;

  RttStats& rtt_;
  std::array<SpaceState, kSpaces> spaces_;
  ByteCount bytesInFlight_ = 0;
  int ptoCount_ = 0;
  Instant armedAt_{};  // the last send, ACK or time-out: the base of a probe with nothing in flight
};

}  // namespace veyra::quic
