/*
 * Runs the frame codec and the transport parameter codec against hand-written bytes and against
 * values sent through encoder and decoder. Round trips encode the decoded result again and compare
 * bytes, so a field lost on the way shows up as differing output. Malformed input must be
 * rejected, for frames with the exact transport error code. The rules on which frames fit a packet
 * type and which ask for an acknowledgement are checked on sample frames.
 */
#include "engine/common/quic/frame.h"

#include <gtest/gtest.h>

#include "engine/common/quic/errors.h"
#include "engine/common/quic/test_util.h"
#include "engine/common/quic/transport_params.h"

namespace veyra::quic {
namespace {

using testing::Hex;
using testing::ToHex;

// Frames hold views, so these bytes sit at namespace scope and outlive the frames that point at
// them.
const Bytes kData = Hex("68656c6c6f");

TEST(Frame, EveryTypeRoundTrips) {
  NewConnectionIdFrame ncid{.seq = 5, .retirePriorTo = 2, .cid = ConnectionId(Hex("0102030405"))};
  ncid.resetToken.fill(0xab);
  // On the wire an ACK gap is the previous smallest minus the next largest minus 2, so 90 above 80
  // gives 8 and 50 above 0 gives 48. The three padding bytes count as one frame, which a single
  // parse has to consume.
  const Frame frames[] = {
      PaddingFrame{3},
      PingFrame{},
      AckFrame{.ackDelay = 9, .ranges = {{90, 100}, {50, 80}, {0, 0}}},
      AckFrame{.ackDelay = 0, .ranges = {{7, 7}}, .ecn = true, .ect0 = 1, .ect1 = 2, .ce = 3},
      ResetStreamFrame{4, 0x100, 1 << 20},
      StopSendingFrame{8, 7},
      CryptoFrame{1000, kData},
      NewTokenFrame{kData},
      StreamFrame{.streamId = 0, .offset = 0, .data = kData, .fin = false},
      StreamFrame{.streamId = 1234, .offset = 1 << 30, .data = {}, .fin = true},
      MaxDataFrame{std::uint64_t{1} << 40},
      MaxStreamDataFrame{3, 70000},
      MaxStreamsFrame{true, 100},
      MaxStreamsFrame{false, kMaxStreamCount},
      DataBlockedFrame{10},
      StreamDataBlockedFrame{2, 11},
      StreamsBlockedFrame{false, 12},
      ncid,
      RetireConnectionIdFrame{4},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{.application = false, .code = 0xa, .frameType = 2, .reason = kData},
      ConnectionCloseFrame{.application = true, .code = 0x100, .reason = kData},
      HandshakeDoneFrame{},
      DatagramFrame{kData, true},
      DatagramFrame{kData, false},  // last: it runs to the end
  };
  Bytes all;
  for (const auto& f : frames) {
    Bytes one;
    AppendFrame(one, f);
    EXPECT_EQ(one.size(), FrameSize(f)) << TypeOf(f);
    Reader r(one);
    auto back = ParseFrame(r);
    ASSERT_TRUE(back) << TypeOf(f) << " " << back.error().Message();
    EXPECT_TRUE(r.Empty()) << TypeOf(f);
    EXPECT_EQ(back->index(), f.index());
    Bytes again;
    AppendFrame(again, *back);
    EXPECT_EQ(ToHex(again), ToHex(one)) << TypeOf(f);
    AppendBytes(all, one);
  }
  // The same frames back to back parse in order.
  Reader r(all);
  // Other frames follow now, so a parser that read past the end of its own frame would fail on the
  // next one.
  for (const auto& f : frames) {
    auto back = ParseFrame(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->index(), f.index());
  }
  EXPECT_TRUE(r.Empty());
}

TEST(Frame, MalformedFramesGiveTheirCodes) {
  // In 02050001010102 the largest is 5, the delay 0, and one range follows the first, whose length
  // 1 covers 4 to 5. Gap 1 puts the next largest at 4 - 1 - 2 = 1, and length 2 would then reach
  // -1.
  struct Case {
    // In the cases beyond 2^62 the offset is 2^62 - 1, the largest varint, so one data byte pushes
    // the end too far. The count d000000000000001 is an eight-byte varint for 2^60 + 1, one above
    // kMaxStreamCount.
    const char* hex;
    Code code;
    const char* what;
  } cases[] = {
      {"21", Code::kFrameEncodingError, "unknown type"},
      {"4001", Code::kProtocolViolation, "PING with a two-byte type"},
      {"0205000006", Code::kFrameEncodingError, "first ACK range below zero"},
      {"02050001010102", Code::kFrameEncodingError, "later ACK range below zero"},
      {"0205000500", Code::kFrameEncodingError, "ACK range count beyond the input"},
      {"0606", Code::kFrameEncodingError, "truncated CRYPTO"},
      {"06ffffffffffffffff01aa", Code::kFrameEncodingError, "CRYPTO beyond 2^62"},
      {"0e00ffffffffffffffff01aa", Code::kFrameEncodingError, "STREAM beyond 2^62"},
      {"0a000568", Code::kFrameEncodingError, "STREAM length beyond the packet"},
      {"0700", Code::kFrameEncodingError, "empty NEW_TOKEN"},
      {"12d000000000000001", Code::kFrameEncodingError, "MAX_STREAMS beyond 2^60"},
      {"16d000000000000001", Code::kFrameEncodingError, "STREAMS_BLOCKED beyond 2^60"},
      {"18010000", Code::kFrameEncodingError, "NEW_CONNECTION_ID of length 0"},
      {"180102"
       "0401020304"
       "00000000000000000000000000000000",
       Code::kFrameEncodingError, "Retire Prior To above the sequence"},
      {"180100"
       "15",
       Code::kFrameEncodingError, "NEW_CONNECTION_ID of length 21"},
      {"1a01020304", Code::kFrameEncodingError, "short PATH_CHALLENGE"},
      {"1c0a0205aa", Code::kFrameEncodingError, "reason beyond the packet"},
      {"3105aa", Code::kFrameEncodingError, "DATAGRAM length beyond the packet"},
  };
  for (const auto& c : cases) {
    auto in = Hex(c.hex);
    Reader r(in);
    auto f = ParseFrame(r);
    ASSERT_FALSE(f) << c.what;
    // QuicOf yields a pointer, so null is ruled out before the code is read through it.
    const QuicError* q = QuicOf(f.error());
    ASSERT_NE(q, nullptr) << c.what;
    EXPECT_EQ(q->code, static_cast<std::uint64_t>(c.code)) << c.what;
  }
}

TEST(Frame, PacketTypesAndAckEliciting) {
  EXPECT_TRUE(FrameAllowed(CryptoFrame{}, PacketType::kInitial));
  EXPECT_TRUE(FrameAllowed(ConnectionCloseFrame{}, PacketType::kHandshake));
  // The `application` flag decides: the default close accepted above is the transport form, while
  // the application form may not travel before 1-RTT keys exist or in a Handshake packet.
  EXPECT_FALSE(FrameAllowed(
      ConnectionCloseFrame{.application = true, .code = 0, .frameType = 0, .reason = {}},
      PacketType::kInitial));
  EXPECT_FALSE(FrameAllowed(StreamFrame{}, PacketType::kHandshake));
  EXPECT_FALSE(FrameAllowed(AckFrame{}, PacketType::kZeroRTT));
  EXPECT_FALSE(FrameAllowed(HandshakeDoneFrame{}, PacketType::kZeroRTT));
  EXPECT_TRUE(FrameAllowed(StreamFrame{}, PacketType::kZeroRTT));
  EXPECT_FALSE(AckEliciting(AckFrame{}));
  EXPECT_FALSE(AckEliciting(PaddingFrame{}));
  EXPECT_TRUE(AckEliciting(PingFrame{}));
  EXPECT_TRUE(AckEliciting(DatagramFrame{}));
}

// The input puts parameter 0x06 last, so the decoder cannot count on ascending identifiers. The
// false argument marks the sender as a client.
TEST(TransportParameters, DecodesTheReferenceClientsParameters) {
  auto p = DecodeTransportParameters(
      Hex("0408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e51"
          "570806048000ffff"),
      false);
  ASSERT_TRUE(p) << p.error().Message();
  // The top two bits of a varint give its length, so eight ff bytes leave 62 one bits, or 2^62 -
  // 1.
  EXPECT_EQ(p->initialMaxData, kMaxVarint);
  EXPECT_EQ(p->initialMaxStreamDataBidiLocal, 0xffffu);
  EXPECT_EQ(p->initialMaxStreamDataBidiRemote, 0xffffu);
  EXPECT_EQ(p->initialMaxStreamDataUni, 0xffffu);
  EXPECT_EQ(p->initialMaxStreamsBidi, 16u);
  EXPECT_EQ(p->initialMaxStreamsUni, 16u);
  EXPECT_EQ(p->maxIdleTimeoutMs, 30000u);
  ASSERT_TRUE(p->initialScid);
  EXPECT_EQ(ToHex(p->initialScid->View()), "8394c8f03e515708");
  // Identifier 0x0a does not occur in the input, so this is the default.
  EXPECT_EQ(p->ackDelayExponent, 3u);
}

TEST(TransportParameters, RoundTripsEveryParameter) {
  TransportParameters p;
  p.originalDcid = ConnectionId(Hex("0102"));
  p.maxIdleTimeoutMs = 30000;
  p.statelessResetToken.emplace();
  p.statelessResetToken->fill(7);
  p.maxUdpPayloadSize = 1452;
  p.initialMaxData = 1 << 24;
  p.initialMaxStreamDataBidiLocal = 1;
  p.initialMaxStreamDataBidiRemote = 2;
  p.initialMaxStreamDataUni = 3;
  p.initialMaxStreamsBidi = 100;
  p.initialMaxStreamsUni = 3;
  p.ackDelayExponent = 8;
  p.maxAckDelayMs = 40;
  p.disableActiveMigration = true;
  p.preferredAddress = PreferredAddress{
      .ipv4 = {127, 0, 0, 1}, .ipv4Port = 443, .ipv6Port = 8443, .cid = ConnectionId(Hex("aabb"))};
  p.activeConnectionIdLimit = 4;
  // A zero-length connection ID is still present, which is not the same as leaving the parameter
  // out; the check after decoding keeps the two apart.
  p.initialScid = ConnectionId();
  p.retryScid = ConnectionId(Hex("0a0b0c0d"));
  p.maxDatagramFrameSize = 1200;
  const auto wire = EncodeTransportParameters(p);
  // True means sent by a server, which alone may send the original and retry connection IDs, the
  // reset token and the preferred address.
  auto back = DecodeTransportParameters(wire, true);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(ToHex(EncodeTransportParameters(*back)), ToHex(wire));
  EXPECT_TRUE(back->initialScid && back->initialScid->Empty());
  EXPECT_EQ(back->preferredAddress->ipv6Port, 8443);
  // A client may not send the server's parameters.
  auto fromClient = DecodeTransportParameters(wire, false);
  ASSERT_FALSE(fromClient);
  EXPECT_EQ(QuicOf(fromClient.error())->code,
            static_cast<std::uint64_t>(Code::kTransportParameterError));
}

TEST(TransportParameters, RejectsBadValues) {
  const char* cases[] = {
      "030104",         // max_udp_payload_size below 1200 (4)
      "0a0115",         // ack_delay_exponent 21
      "0b0480004000",   // max_ack_delay of 2^14
      "0e0101",         // active_connection_id_limit 1
      "08021000",       // the integer shorter than its length
      "0801100801 10",  // duplicate
      "0c0100",         // disable_active_migration with a value
      "0f15"
      "000000000000000000000000000000000000000000",  // 21-byte connection ID
      "0408ffff",                                    // length beyond the input
      "0201aa",                                      // reset token of 1 byte
      "0801d0",                                      // truncated varint inside
      "0808d000000000000001",                        // initial_max_streams beyond 2^60
  };
  for (const char* c : cases) {
    std::string s(c);
    std::erase(s, ' ');
    // Decoding as from a server keeps the role out of the result: the one-byte reset token has to
    // fail for its length, not for its sender.
    auto p = DecodeTransportParameters(Hex(s), true);
    EXPECT_FALSE(p) << c;
  }
  // Unknown and reserved parameters are skipped.
  auto p = DecodeTransportParameters(Hex("40ff0401020304080110"), true);
  ASSERT_TRUE(p);
  // 40ff is identifier 0xff, and its length is 4. The 16 is found only if exactly those four value
  // bytes are skipped.
  EXPECT_EQ(p->initialMaxStreamsBidi, 16u);
}

}  // namespace
}  // namespace veyra::quic
