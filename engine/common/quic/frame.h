// Every QUIC version 1 frame and the DATAGRAM frame: parsing from a decrypted payload (data is
// viewed, not copied) and appending to a packet being built. Malformed frames are transport
// errors with the codes the transport requires.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/quic/packet.h"
#include "engine/common/quic/varint.h"

namespace veyra::quic {

namespace frametype {
inline constexpr std::uint64_t kPadding = 0x00;
inline constexpr std::uint64_t kPing = 0x01;
inline constexpr std::uint64_t kAck = 0x02;
inline constexpr std::uint64_t kAckEcn = 0x03;
inline constexpr std::uint64_t kResetStream = 0x04;
inline constexpr std::uint64_t kStopSending = 0x05;
inline constexpr std::uint64_t kCrypto = 0x06;
inline constexpr std::uint64_t kNewToken = 0x07;
inline constexpr std::uint64_t kStream = 0x08;  // 0x08 to 0x0f: OFF 0x04, LEN 0x02, FIN 0x01
inline constexpr std::uint64_t kMaxData = 0x10;
inline constexpr std::uint64_t kMaxStreamData = 0x11;
inline constexpr std::uint64_t kMaxStreamsBidi = 0x12;
inline constexpr std::uint64_t kMaxStreamsUni = 0x13;
inline constexpr std::uint64_t kDataBlocked = 0x14;
inline constexpr std::uint64_t kStreamDataBlocked = 0x15;
inline constexpr std::uint64_t kStreamsBlockedBidi = 0x16;
inline constexpr std::uint64_t kStreamsBlockedUni = 0x17;
inline constexpr std::uint64_t kNewConnectionId = 0x18;
inline constexpr std::uint64_t kRetireConnectionId = 0x19;
inline constexpr std::uint64_t kPathChallenge = 0x1a;
inline constexpr std::uint64_t kPathResponse = 0x1b;
inline constexpr std::uint64_t kConnectionClose = 0x1c;
inline constexpr std::uint64_t kConnectionCloseApp = 0x1d;
inline constexpr std::uint64_t kHandshakeDone = 0x1e;
inline constexpr std::uint64_t kDatagram = 0x30;  // 0x31 with a length
}  // namespace frametype

// Stream and stream-count values stay below these.
inline constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;

struct PaddingFrame {
  std::size_t length = 1;  // consecutive padding bytes
};
struct PingFrame {};
// An acknowledged range, both ends included.
struct AckRange {
  std::uint64_t smallest = 0, largest = 0;
};
struct AckFrame {
  std::uint64_t ackDelay = 0;    // encoded (before the exponent is applied)
  std::vector<AckRange> ranges;  // descending, the first holds the largest acknowledged
  bool ecn = false;
  std::uint64_t ect0 = 0, ect1 = 0, ce = 0;
  std::uint64_t Largest() const { return ranges.empty() ? 0 : ranges.front().largest; }
};
struct ResetStreamFrame {
  std::uint64_t streamId = 0, errorCode = 0, finalSize = 0;
};
struct StopSendingFrame {
  std::uint64_t streamId = 0, errorCode = 0;
};
struct CryptoFrame {
  std::uint64_t offset = 0;
  ByteView data;
};
struct NewTokenFrame {
  ByteView token;
};
struct StreamFrame {
  std::uint64_t streamId = 0, offset = 0;
  ByteView data;
  bool fin = false;
};
struct MaxDataFrame {
  std::uint64_t max = 0;
};
struct MaxStreamDataFrame {
  std::uint64_t streamId = 0, max = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  std::uint64_t max = 0;
};
struct DataBlockedFrame {
  std::uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  std::uint64_t streamId = 0, limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  std::uint64_t limit = 0;
};
struct NewConnectionIdFrame {
  std::uint64_t seq = 0, retirePriorTo = 0;
  ConnectionId cid;
  std::array<std::uint8_t, 16> resetToken{};
};
struct RetireConnectionIdFrame {
  std::uint64_t seq = 0;
};
struct PathChallengeFrame {
  std::array<std::uint8_t, 8> data{};
};
struct PathResponseFrame {
  std::array<std::uint8_t, 8> data{};
};
struct ConnectionCloseFrame {
  bool application = false;
  std::uint64_t code = 0;
  std::uint64_t frameType = 0;  // transport closes only
  ByteView reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  ByteView data;
  bool withLength = true;  // without, the frame runs to the end of the packet
};

using Frame =
    std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                 NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                 DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame,
                 NewConnectionIdFrame, RetireConnectionIdFrame, PathChallengeFrame,
                 PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// Parses the next frame of a payload. Errors are transport errors (FRAME_ENCODING_ERROR,
// PROTOCOL_VIOLATION for an over-long frame type) naming the frame type.
Result<Frame> ParseFrame(Reader& r);

// The wire type of a frame as it would be written.
std::uint64_t TypeOf(const Frame& f);
// Bytes AppendFrame writes.
std::size_t FrameSize(const Frame& f);
void AppendFrame(Bytes& out, const Frame& f);

// Frames other than ACK, PADDING and CONNECTION_CLOSE ask for an acknowledgement.
bool AckEliciting(const Frame& f);
// Whether a frame may travel in a packet of this type (Initial and Handshake carry only
// PADDING, PING, ACK, CRYPTO and transport CONNECTION_CLOSE; 0-RTT carries no ACK, CRYPTO,
// NEW_TOKEN, HANDSHAKE_DONE or PATH_RESPONSE).
bool FrameAllowed(const Frame& f, PacketType t);

// Bytes of a STREAM frame header for these values (with the length field when `withLength`).
std::size_t StreamFrameHeaderLen(std::uint64_t streamId, std::uint64_t offset, std::size_t len,
                                 bool withLength);

}  // namespace veyra::quic
