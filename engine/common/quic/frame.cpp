/*
 * Translates between QUIC frames and their wire bytes. ParseFrame takes one frame off a Reader,
 * while TypeOf, FrameSize and AppendFrame go the other way and must agree on which optional fields
 * are written. The functions keep no state between calls; what a frame means for the connection is
 * left to the caller, apart from two predicates that tell whether a frame calls for an
 * acknowledgement and which packet types may carry it.
 */
#include "engine/common/quic/frame.h"

#include <algorithm>

#include "engine/common/quic/errors.h"

namespace veyra::quic {

namespace ft = frametype;

namespace {

// The frame type ends up in the payload's frameType, so the error can name the frame that caused
// it; ParseFrame passes 0 when not even the type could be read.
Error Encoding(std::uint64_t type, const char* what) {
  return TransportError(Code::kFrameEncodingError, what, type);
}

// Merges several lambdas into one visitor for std::visit. Without a catch-all lambda, a new
// alternative in Frame stops the visits below from compiling until it is handled, which keeps
// type, size and encoding complete.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Rebuilds absolute packet number ranges from the relative wire form, highest range first. Several
// reads run before each test of r.ok, which relies on the flag staying false once a read has
// failed.
Result<Frame> ParseAck(Reader& r, std::uint64_t type) {
  AckFrame a;
  a.ecn = type == ft::kAckEcn;
  const std::uint64_t largest = r.Varint();
  a.ackDelay = r.Varint();
  const std::uint64_t count = r.Varint();
  const std::uint64_t first = r.Varint();
  if (!r.ok) return Unexpected(Encoding(type, "truncated ACK"));
  if (first > largest) return Unexpected(Encoding(type, "ACK range below zero"));
  // The first range is given as a length below the largest: largest 10 with first 3 becomes 7 to
  // 10.
  a.ranges.push_back({largest - first, largest});
  // Each further range takes at least two bytes, so a false count runs out of input first.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t gap = r.Varint();
    const std::uint64_t len = r.Varint();
    if (!r.ok) return Unexpected(Encoding(type, "truncated ACK"));
    const std::uint64_t prevSmallest = a.ranges.back().smallest;
    // Tested before the subtraction because unsigned values would wrap to a huge packet number.
    // The addition itself cannot overflow, since a varint stays below 2^62.
    if (prevSmallest < gap + 2) return Unexpected(Encoding(type, "ACK range below zero"));
    // The gap is stored as one less than the number of missing packets, and stepping past the
    // previous smallest takes one more, hence the 2. After the range 7 to 10, gap 1 gives hi = 7 -
    // 1 - 2 = 4, leaving 5 and 6 missing; len 2 then makes the range 2 to 4.
    const std::uint64_t hi = prevSmallest - gap - 2;
    if (len > hi) return Unexpected(Encoding(type, "ACK range below zero"));
    a.ranges.push_back({hi - len, hi});
  }
  // The ECN counters come after the last range, so they can only be read once the loop has
  // consumed all ranges.
  if (a.ecn) {
    a.ect0 = r.Varint();
    a.ect1 = r.Varint();
    a.ce = r.Varint();
  }
  if (!r.ok) return Unexpected(Encoding(type, "truncated ACK"));
  return a;
}

// The low three bits of the type describe the layout: 0x01 marks the end of the stream, 0x02 a
// length field and 0x04 an offset field. Without a length the data runs to the end of the input,
// so such a frame is necessarily the last one.
Result<Frame> ParseStream(Reader& r, std::uint64_t type) {
  StreamFrame s;
  s.fin = type & 0x01;
  s.streamId = r.Varint();
  if (type & 0x04) s.offset = r.Varint();
  const std::uint64_t len = (type & 0x02) ? r.Varint() : r.Left();
  if (!r.ok || len > r.Left()) return Unexpected(Encoding(type, "truncated STREAM"));
  s.data = r.Take(len);
  // Both terms are below 2^62, so the sum cannot wrap in 64 bits and the comparison is reliable.
  if (s.offset + len > kMaxVarint)
    return Unexpected(Encoding(type, "STREAM beyond the largest offset"));
  return s;
}

}  // namespace

// Parses exactly one frame and leaves the reader behind it, so a caller can repeat the call until
// the input is used up. Inside the switch, a break means that the input ended too early and leads
// to the shared error at the bottom; other faults return their own error at once. The reader is
// not rewound on failure.
Result<Frame> ParseFrame(Reader& r) {
  const std::size_t at = r.Pos();
  const std::uint64_t type = r.Varint();
  if (!r.ok) return Unexpected(Encoding(0, "truncated frame type"));
  // A type must use its shortest varint form. PING sent as the two bytes 0x40 0x01 decodes to 1,
  // but two bytes were consumed where VarintLen gives 1, so it is refused.
  if (r.Pos() - at != VarintLen(type))
    return Unexpected(TransportError(Code::kProtocolViolation, "over-long frame type", type));
  switch (type) {
    case ft::kPadding: {
      PaddingFrame p;
      ByteView rest = r.Peek();
      // A run of zero bytes is folded into a single frame instead of one frame per byte. For the
      // input 00 00 00 01 the type read took the first zero, n is 2 and length becomes 3, leaving
      // 01 as the next frame. If only zeros remain, the search stops at the end and the run covers
      // them all.
      const auto n = std::find_if(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; }) -
                     rest.begin();
      r.Take(static_cast<std::size_t>(n));
      p.length = 1 + static_cast<std::size_t>(n);
      return p;
    }
    case ft::kPing:
      return PingFrame{};
    case ft::kAck:
    case ft::kAckEcn:
      return ParseAck(r, type);
    case ft::kResetStream: {
      // The braces matter: an initialiser list evaluates its reads from left to right, so the
      // fields are taken in wire order. As arguments of an ordinary function call, the reads would
      // have no guaranteed order.
      ResetStreamFrame f{r.Varint(), r.Varint(), r.Varint()};
      if (!r.ok) break;
      return f;
    }
    case ft::kStopSending: {
      StopSendingFrame f{r.Varint(), r.Varint()};
      if (!r.ok) break;
      return f;
    }
    case ft::kCrypto: {
      CryptoFrame f;
      f.offset = r.Varint();
      const std::uint64_t len = r.Varint();
      // The claimed length is compared with what is left before taking it, so a false length is
      // reported as truncation.
      if (!r.ok || len > r.Left()) break;
      f.data = r.Take(len);
      if (f.offset + len > kMaxVarint)
        return Unexpected(Encoding(type, "CRYPTO beyond the largest offset"));
      return f;
    }
    case ft::kNewToken: {
      const std::uint64_t len = r.Varint();
      if (!r.ok || len > r.Left()) break;
      if (len == 0) return Unexpected(Encoding(type, "empty NEW_TOKEN"));
      return NewTokenFrame{r.Take(len)};
    }
    case ft::kMaxData: {
      MaxDataFrame f{r.Varint()};
      if (!r.ok) break;
      return f;
    }
    case ft::kMaxStreamData: {
      MaxStreamDataFrame f{r.Varint(), r.Varint()};
      if (!r.ok) break;
      return f;
    }
    case ft::kMaxStreamsBidi:
    case ft::kMaxStreamsUni: {
      MaxStreamsFrame f{type == ft::kMaxStreamsBidi, r.Varint()};
      if (!r.ok) break;
      // Stream IDs are 62-bit numbers whose two low bits encode initiator and direction, which
      // leaves at most 2^60 streams of one type. A count of exactly the limit is accepted.
      if (f.max > kMaxStreamCount) return Unexpected(Encoding(type, "MAX_STREAMS beyond 2^60"));
      return f;
    }
    case ft::kDataBlocked: {
      DataBlockedFrame f{r.Varint()};
      if (!r.ok) break;
      return f;
    }
    case ft::kStreamDataBlocked: {
      StreamDataBlockedFrame f{r.Varint(), r.Varint()};
      if (!r.ok) break;
      return f;
    }
    case ft::kStreamsBlockedBidi:
    case ft::kStreamsBlockedUni: {
      StreamsBlockedFrame f{type == ft::kStreamsBlockedBidi, r.Varint()};
      if (!r.ok) break;
      if (f.limit > kMaxStreamCount)
        return Unexpected(Encoding(type, "STREAMS_BLOCKED beyond 2^60"));
      return f;
    }
    case ft::kNewConnectionId: {
      NewConnectionIdFrame f;
      f.seq = r.Varint();
      f.retirePriorTo = r.Varint();
      // This length is a single plain byte, not a varint.
      const std::size_t len = r.U8();
      if (!r.ok) break;
      // Checked before ConnectionId is built from the bytes, so a zero or oversized length never
      // reaches its constructor.
      if (len < 1 || len > kMaxConnectionIdLen)
        return Unexpected(Encoding(type, "bad connection ID length"));
      f.cid = ConnectionId(r.Take(len));
      auto token = r.Take(16);
      // The copy below must wait for this test, because a short input would not supply the 16
      // bytes of the token.
      if (!r.ok) break;
      std::copy(token.begin(), token.end(), f.resetToken.begin());
      // Equality is allowed: sequence number 5 may retire everything before 5, but a value of 6
      // would also retire the ID that this very frame delivers.
      if (f.retirePriorTo > f.seq)
        return Unexpected(Encoding(type, "Retire Prior To above the sequence number"));
      return f;
    }
    case ft::kRetireConnectionId: {
      RetireConnectionIdFrame f{r.Varint()};
      if (!r.ok) break;
      return f;
    }
    case ft::kPathChallenge:
    case ft::kPathResponse: {
      auto d = r.Take(8);
      if (!r.ok) break;
      std::array<std::uint8_t, 8> data{};
      std::copy(d.begin(), d.end(), data.begin());
      // Challenge and response share one layout of eight raw bytes; only the type decides which
      // frame is returned.
      if (type == ft::kPathChallenge) return PathChallengeFrame{data};
      return PathResponseFrame{data};
    }
    case ft::kConnectionClose:
    case ft::kConnectionCloseApp: {
      ConnectionCloseFrame f;
      f.application = type == ft::kConnectionCloseApp;
      f.code = r.Varint();
      // Only the transport form has a frame type field. Reading it for an application close would
      // consume the reason length instead.
      if (!f.application) f.frameType = r.Varint();
      const std::uint64_t len = r.Varint();
      if (!r.ok || len > r.Left()) break;
      f.reason = r.Take(len);
      return f;
    }
    case ft::kHandshakeDone:
      return HandshakeDoneFrame{};
    case ft::kDatagram:
      // This form has no length and takes all remaining input. The flag records which form
      // arrived, so TypeOf and AppendFrame reproduce it.
      return DatagramFrame{r.Rest(), false};
    case ft::kDatagram + 1: {
      const std::uint64_t len = r.Varint();
      if (!r.ok || len > r.Left()) break;
      return DatagramFrame{r.Take(len), true};
    }
    default:
      // STREAM occupies eight consecutive types, one for each combination of its three flag bits,
      // so it is matched as a range.
      if (type >= ft::kStream && type <= ft::kStream + 7) return ParseStream(r, type);
      return Unexpected(Encoding(type, "unknown frame type"));
  }
  return Unexpected(Encoding(type, "truncated frame"));
}

// Gives the type that AppendFrame writes, which may differ from the one a parsed frame arrived
// with: STREAM is normalised, as its flags are computed from the fields.
std::uint64_t TypeOf(const Frame& f) {
  return std::visit(
      Overloaded{
          [](const PaddingFrame&) { return ft::kPadding; },
          [](const PingFrame&) { return ft::kPing; },
          [](const AckFrame& a) { return a.ecn ? ft::kAckEcn : ft::kAck; },
          [](const ResetStreamFrame&) { return ft::kResetStream; },
          [](const StopSendingFrame&) { return ft::kStopSending; },
          [](const CryptoFrame&) { return ft::kCrypto; },
          [](const NewTokenFrame&) { return ft::kNewToken; },
          [](const StreamFrame& s) {
            // The length bit is set unconditionally, and the offset bit only for a non-zero
            // offset. A frame at offset 100 with fin gets all three bits (0x07); one at offset 0
            // without fin gets just 0x02.
            return ft::kStream | (s.offset ? 0x04 : 0) | 0x02 | (s.fin ? 0x01 : 0);
          },
          [](const MaxDataFrame&) { return ft::kMaxData; },
          [](const MaxStreamDataFrame&) { return ft::kMaxStreamData; },
          [](const MaxStreamsFrame& m) {
            return m.bidi ? ft::kMaxStreamsBidi : ft::kMaxStreamsUni;
          },
          [](const DataBlockedFrame&) { return ft::kDataBlocked; },
          [](const StreamDataBlockedFrame&) { return ft::kStreamDataBlocked; },
          [](const StreamsBlockedFrame& s) {
            return s.bidi ? ft::kStreamsBlockedBidi : ft::kStreamsBlockedUni;
          },
          [](const NewConnectionIdFrame&) { return ft::kNewConnectionId; },
          [](const RetireConnectionIdFrame&) { return ft::kRetireConnectionId; },
          [](const PathChallengeFrame&) { return ft::kPathChallenge; },
          [](const PathResponseFrame&) { return ft::kPathResponse; },
          [](const ConnectionCloseFrame& c) {
            return c.application ? ft::kConnectionCloseApp : ft::kConnectionClose;
          },
          [](const HandshakeDoneFrame&) { return ft::kHandshakeDone; },
          [](const DatagramFrame& d) { return d.withLength ? ft::kDatagram + 1 : ft::kDatagram; },
      },
      f);
}

namespace {

std::size_t V(std::uint64_t v) { return VarintLen(v); }

}  // namespace

// Lets a sender work out how much data fits before it builds the frame. Stream 4, offset 1000 and
// 500 bytes with a length take 1 + 1 + 2 + 2 = 6 bytes; at offset 0 the offset field vanishes and
// 4 remain. The leading 1 is the type, which fits a one-byte varint.
std::size_t StreamFrameHeaderLen(std::uint64_t streamId, std::uint64_t offset, std::size_t len,
                                 bool withLength) {
  return 1 + V(streamId) + (offset ? V(offset) : 0) + (withLength ? V(len) : 0);
}

// Computes the encoded size without encoding. Each branch has to mirror the matching one in
// AppendFrame field by field; a change to one needs the same change in the other, or space
// reserved by this size will not match the bytes written.
std::size_t FrameSize(const Frame& f) {
  return std::visit(
      Overloaded{
          [](const PaddingFrame& p) { return p.length; },
          [](const PingFrame&) { return std::size_t{1}; },
          [](const AckFrame& a) {
            // The ranges must not be empty, since size() - 1 would wrap and rs[0] would not exist.
            // They must also descend with at least one missing packet between neighbours: 5 to 7
            // followed by 2 to 4 would compute 5 - 4 - 2 and wrap, so touching ranges have to be
            // merged beforehand.
            const auto& rs = a.ranges;
            std::size_t n = 1 + V(a.Largest()) + V(a.ackDelay) + V(rs.size() - 1) +
                            V(rs[0].largest - rs[0].smallest);
            for (std::size_t i = 1; i < rs.size(); ++i)
              n += V(rs[i - 1].smallest - rs[i].largest - 2) + V(rs[i].largest - rs[i].smallest);
            if (a.ecn) n += V(a.ect0) + V(a.ect1) + V(a.ce);
            return n;
          },
          [](const ResetStreamFrame& r) {
            return 1 + V(r.streamId) + V(r.errorCode) + V(r.finalSize);
          },
          [](const StopSendingFrame& s) { return 1 + V(s.streamId) + V(s.errorCode); },
          [](const CryptoFrame& c) { return 1 + V(c.offset) + V(c.data.size()) + c.data.size(); },
          [](const NewTokenFrame& t) { return 1 + V(t.token.size()) + t.token.size(); },
          [](const StreamFrame& s) {
            return StreamFrameHeaderLen(s.streamId, s.offset, s.data.size(), true) + s.data.size();
          },
          [](const MaxDataFrame& m) { return 1 + V(m.max); },
          [](const MaxStreamDataFrame& m) { return 1 + V(m.streamId) + V(m.max); },
          [](const MaxStreamsFrame& m) { return 1 + V(m.max); },
          [](const DataBlockedFrame& d) { return 1 + V(d.limit); },
          [](const StreamDataBlockedFrame& d) { return 1 + V(d.streamId) + V(d.limit); },
          [](const StreamsBlockedFrame& s) { return 1 + V(s.limit); },
          [](const NewConnectionIdFrame& n) {
            // The second 1 is the length byte of the connection ID, and 16 is the reset token,
            // which has no length prefix.
            return 1 + V(n.seq) + V(n.retirePriorTo) + 1 + n.cid.Size() + 16;
          },
          [](const RetireConnectionIdFrame& r) { return 1 + V(r.seq); },
          [](const PathChallengeFrame&) { return std::size_t{9}; },
          [](const PathResponseFrame&) { return std::size_t{9}; },
          [](const ConnectionCloseFrame& c) {
            return 1 + V(c.code) + (c.application ? 0 : V(c.frameType)) + V(c.reason.size()) +
                   c.reason.size();
          },
          [](const HandshakeDoneFrame&) { return std::size_t{1}; },
          [](const DatagramFrame& d) {
            return 1 + (d.withLength ? V(d.data.size()) : 0) + d.data.size();
          },
      },
      f);
}

// Appends the frame to whatever out already holds, so frames can be written one after another into
// the same buffer. It validates nothing: limits that ParseFrame enforces are the caller's duty
// here.
void AppendFrame(Bytes& out, const Frame& f) {
  const std::uint64_t type = TypeOf(f);
  // Padding is handled before the type is written because its length already counts the type byte.
  // Length 3 yields three zeros, whereas writing the type first would yield four. The empty
  // padding lambda below exists only to keep the visitor complete.
  if (const auto* p = std::get_if<PaddingFrame>(&f)) {
    out.insert(out.end(), p->length, 0);
    return;
  }
  AppendVarint(out, type);
  std::visit(Overloaded{
                 [](const PaddingFrame&) {},
                 [](const PingFrame&) {},
                 [&](const AckFrame& a) {
                   const auto& rs = a.ranges;
                   AppendVarint(out, a.Largest());
                   AppendVarint(out, a.ackDelay);
                   // The count excludes the first range, so an acknowledgement with a single range
                   // writes 0 here.
                   AppendVarint(out, rs.size() - 1);
                   AppendVarint(out, rs[0].largest - rs[0].smallest);
                   for (std::size_t i = 1; i < rs.size(); ++i) {
                     // Inverse of the arithmetic in ParseAck: for 7 to 10 followed by 2 to 4, the
                     // gap is 7 - 4 - 2 = 1 and the length below it is 2.
                     AppendVarint(out, rs[i - 1].smallest - rs[i].largest - 2);
                     AppendVarint(out, rs[i].largest - rs[i].smallest);
                   }
                   if (a.ecn) {
                     AppendVarint(out, a.ect0);
                     AppendVarint(out, a.ect1);
                     AppendVarint(out, a.ce);
                   }
                 },
                 [&](const ResetStreamFrame& r) {
                   AppendVarint(out, r.streamId);
                   AppendVarint(out, r.errorCode);
                   AppendVarint(out, r.finalSize);
                 },
                 [&](const StopSendingFrame& s) {
                   AppendVarint(out, s.streamId);
                   AppendVarint(out, s.errorCode);
                 },
                 [&](const CryptoFrame& c) {
                   AppendVarint(out, c.offset);
                   AppendVarint(out, c.data.size());
                   AppendBytes(out, c.data);
                 },
                 [&](const NewTokenFrame& t) {
                   AppendVarint(out, t.token.size());
                   AppendBytes(out, t.token);
                 },
                 [&](const StreamFrame& s) {
                   AppendVarint(out, s.streamId);
                   // The condition has to match the offset bit chosen by TypeOf; otherwise the
                   // reader would take the length for an offset or the reverse.
                   if (s.offset) AppendVarint(out, s.offset);
                   AppendVarint(out, s.data.size());
                   AppendBytes(out, s.data);
                 },
                 [&](const MaxDataFrame& m) { AppendVarint(out, m.max); },
                 [&](const MaxStreamDataFrame& m) {
                   AppendVarint(out, m.streamId);
                   AppendVarint(out, m.max);
                 },
                 [&](const MaxStreamsFrame& m) { AppendVarint(out, m.max); },
                 [&](const DataBlockedFrame& d) { AppendVarint(out, d.limit); },
                 [&](const StreamDataBlockedFrame& d) {
                   AppendVarint(out, d.streamId);
                   AppendVarint(out, d.limit);
                 },
                 [&](const StreamsBlockedFrame& s) { AppendVarint(out, s.limit); },
                 [&](const NewConnectionIdFrame& n) {
                   AppendVarint(out, n.seq);
                   AppendVarint(out, n.retirePriorTo);
                   // The size is narrowed to one byte without a check, and ParseFrame accepts only
                   // 1 to kMaxConnectionIdLen on the other end.
                   out.push_back(static_cast<std::uint8_t>(n.cid.Size()));
                   AppendBytes(out, n.cid.View());
                   AppendBytes(out, n.resetToken);
                 },
                 [&](const RetireConnectionIdFrame& r) { AppendVarint(out, r.seq); },
                 [&](const PathChallengeFrame& p) { AppendBytes(out, p.data); },
                 [&](const PathResponseFrame& p) { AppendBytes(out, p.data); },
                 [&](const ConnectionCloseFrame& c) {
                   AppendVarint(out, c.code);
                   if (!c.application) AppendVarint(out, c.frameType);
                   AppendVarint(out, c.reason.size());
                   AppendBytes(out, c.reason);
                 },
                 [](const HandshakeDoneFrame&) {},
                 [&](const DatagramFrame& d) {
                   // Without a length the frame must be the last in its packet, because a parser
                   // will treat all bytes after it as datagram content.
                   if (d.withLength) AppendVarint(out, d.data.size());
                   AppendBytes(out, d.data);
                 },
             },
             f);
}

// Tells whether receiving the frame obliges the peer to acknowledge the packet. ACK is excluded
// because two endpoints would otherwise acknowledge each other's acknowledgements without end. A
// packet counts as eliciting as soon as one of its frames does.
bool AckEliciting(const Frame& f) {
  return !std::holds_alternative<AckFrame>(f) && !std::holds_alternative<PaddingFrame>(f) &&
         !std::holds_alternative<ConnectionCloseFrame>(f);
}

bool FrameAllowed(const Frame& f, PacketType t) {
  switch (t) {
    case PacketType::kInitial:
    case PacketType::kHandshake:
      // A close is accepted here only in its transport form; application details do not belong in
      // packets sent before the handshake is finished.
      if (const auto* c = std::get_if<ConnectionCloseFrame>(&f)) return !c->application;
      return std::holds_alternative<PaddingFrame>(f) || std::holds_alternative<PingFrame>(f) ||
             std::holds_alternative<AckFrame>(f) || std::holds_alternative<CryptoFrame>(f);
    case PacketType::kZeroRTT:
      // This is a list of exclusions, unlike the list of permitted frames above: a new frame type
      // is accepted in 0-RTT until it is named here, but refused in Initial and Handshake packets.
      return !std::holds_alternative<AckFrame>(f) && !std::holds_alternative<CryptoFrame>(f) &&
             !std::holds_alternative<NewTokenFrame>(f) &&
             !std::holds_alternative<HandshakeDoneFrame>(f) &&
             !std::holds_alternative<PathResponseFrame>(f);
    // Packet types not named above accept every frame, so a type added to PacketType is
    // unrestricted until it gets its own case.
    default:
      return true;
  }
}

}  // namespace veyra::quic
