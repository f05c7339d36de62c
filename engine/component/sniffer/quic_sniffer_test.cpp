#include "engine/component/sniffer/quic_sniffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/component/sniffer/test_builders.h"
#include "engine/component/sniffer/test_peer.h"
#include "engine/component/sniffer/testdata/captures.h"

namespace veyra::component::sniffer {
namespace {

using namespace testutil;
using Buf = std::vector<std::uint8_t>;

Result<std::string> Quic(std::span<const std::uint8_t> b) { return SniffQUIC(std::as_bytes(b)); }

TEST(SniffQUIC, Rfc9001ClientInitial) {
  const auto& pkt = testdata::kRfc9001ClientInitial;
  auto got = Quic(pkt);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "example.com");

  // The test sealer reproduces the published packet, so packets it builds are real Initials.
  Buf payload = Crypto(0, RfcClientHello());
  payload.resize(1162, 0);
  EXPECT_EQ(SealInitial(1, Hex("8394c8f03e515708"), 2, payload), Buf(pkt.begin(), pkt.end()));

  Buf flipped(pkt.begin(), pkt.end());
  flipped[100] ^= 0x01;
  got = Quic(flipped);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cipher: message authentication failed");
}

TEST(SniffQUIC, CapturedClients) {
  auto v1 = Quic(testdata::kQuicV1Localhost);
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ(*v1, "localhost");
  auto d29 = Quic(testdata::kQuicDraft29Localhost);
  ASSERT_TRUE(d29) << d29.error().Message();
  EXPECT_EQ(*d29, "localhost");
}

TEST(SniffQUIC, Reassembly) {
  Buf hello = RfcClientHello();
  std::span<const std::uint8_t> h(hello);
  const Buf dcid = Hex("0102030405060708");
  // Reverse order, with PING, ACK and PADDING between.
  Buf reverse = Crypto(100, h.subspan(100));
  reverse.insert(reverse.end(), {0x01, 0x02, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00});
  Buf head = Crypto(0, h.first(100));
  reverse.insert(reverse.end(), head.begin(), head.end());
  reverse.resize(1100, 0);
  // Overlapping frames: the later copy of the shared bytes wins.
  Buf overlap = Crypto(0, h.first(150));
  Buf tail = Crypto(50, h.subspan(50));
  overlap.insert(overlap.end(), tail.begin(), tail.end());
  overlap.resize(1100, 0);
  for (std::uint32_t version : {0x00000001u, 0xff00001du}) {
    for (const Buf* payload : {&reverse, &overlap}) {
      auto got = Quic(SealInitial(version, dcid, 0, *payload));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got.value(), "example.com");
    }
  }
  // A connection ID of 255 bytes is not limited to the v1 maximum of 20.
  Buf longId(255, 0x5a);
  auto got = Quic(SealInitial(1, longId, 1, reverse));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "example.com");
}

TEST(SniffQUIC, Rejections) {
  const auto& rfc = testdata::kRfc9001ClientInitial;
  const Buf dcid = Hex("0102030405060708");
  Buf hello = RfcClientHello();
  Buf v2 = Buf(rfc.begin(), rfc.end());
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;
  Buf handshake(rfc.begin(), rfc.end());
  handshake[0] = (handshake[0] & ~0x30) | 0x20;
  Buf pastEnd = Crypto(2000, hello);  // CRYPTO data beyond the plaintext
  pastEnd.resize(1100, 0);
  Buf unknownFrame = {0x08, 0x00};  // STREAM is not allowed in an Initial
  unknownFrame.resize(1100, 0);
  Buf cutAck = {0x00, 0x02, 0x40};  // an ACK whose first 2-byte varint is cut short
  struct Case {
    const char* name;
    Buf data;
    std::string err;
  };
  const Case cases[] = {
      {"empty", {}, "not QUIC"},
      {"version 2", v2, "not QUIC"},
      {"short header", Buf{0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "not QUIC initial packet"},
      {"no fixed bit", Buf{0x80, 0, 0, 0, 1}, "not QUIC initial packet"},
      {"handshake packet", handshake, "not QUIC initial packet"},
      {"cut version", Buf{0xc0, 0, 0}, "not QUIC"},
      {"unknown frame", SealInitial(1, dcid, 0, unknownFrame), "not QUIC initial packet"},
      {"cut frame", SealInitial(1, dcid, 0, cutAck), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = Quic(c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  EXPECT_FALSE(Quic(SealInitial(1, dcid, 0, pastEnd)));

  // Every cut of the published packet fails without reading past its end (the Length field
  // then runs past the datagram or the sample is missing).
  for (std::size_t n = 0; n < rfc.size(); ++n)
    EXPECT_FALSE(Quic(std::span(rfc.data(), n))) << "cut at " << n;
  // Coalesced packets after the first are ignored.
  Buf coalesced(rfc.begin(), rfc.end());
  coalesced.insert(coalesced.end(), 40, 0xee);
  EXPECT_EQ(Quic(coalesced).value_or("?"), "example.com");
}

// A draft-29 Initial from a real QUIC client on loopback.
TEST(SniffQUIC, LiveDraft29Client) {
  if (!testutil::HaveProgram("gtlsclient")) {
    if (testutil::InCI()) FAIL() << "gtlsclient (package ngtcp2-client) is missing";
    GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is not installed";
  }
  for (const char* version : {"0xff00001d", "0x1"}) {
    auto dgram = testutil::CaptureDatagram([&](std::uint16_t port) {
      return std::vector<std::string>{
          "gtlsclient",        "-q", "-v", version, "127.0.0.1", std::to_string(port),
          "https://localhost/"};
    });
    ASSERT_TRUE(dgram) << "no datagram from gtlsclient " << version;
    ASSERT_GE(dgram->size(), 5u);
    EXPECT_EQ((*dgram)[1], std::string_view(version) == "0x1" ? 0x00 : 0xff) << version;
    auto got = Quic(*dgram);
    ASSERT_TRUE(got) << version << ": " << got.error().Message();
    // This client sends "localhost" for an address host (its --sni is not honoured).
    EXPECT_EQ(*got, "localhost");
  }
}

}  // namespace
}  // namespace veyra::component::sniffer
