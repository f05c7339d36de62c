/*
 * Checks the wire codecs against fixed byte strings and by round trips, then the splitting and
 * reassembly of UDP messages. The head tests cut, lengthen and corrupt encoded bytes to tell three
 * parser outcomes apart: a parsed value, a need for more bytes, and an error. The fragment tests
 * pass FragUDPMessage output, or hand-made pieces, to a Defragger and watch what it returns and
 * holds back.
 */
#include "engine/transport/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include "engine/common/quic/varint.h"
#include "engine/transport/hysteria2/frag.h"

namespace veyra::transport::hysteria2 {
namespace {

// A space steps i back by one before the loop adds two, so the scan moves on by a single
// character; at index 0 the unsigned wrap cancels out the same way. A lone last digit is ignored.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Hysteria2Protocol, PublishedVectors) {
  // 0f is the address length, 15 for example.com:443, and the closing 00 is a padding length of
  // zero.
  EXPECT_EQ(*WriteTCPRequest({"example.com:443"}, 0),
            Hex("4401 0f 6578616d706c652e636f6d3a343433 00"));
  EXPECT_EQ(*WriteTCPResponse({true, ""}, 0), Hex("000000"));
  UDPMessage m{1, 0, 0, 1, "1.1.1.1:53", {0xab, 0xcd}};
  const Bytes wire = Hex("00000001 0000 00 01 0a 312e312e312e313a3533 abcd");
  EXPECT_EQ(*WriteUDPMessage(m), wire);
  // Eight fixed bytes, one for the length varint 0a and ten of address make 19.
  EXPECT_EQ(m.HeaderSize(), 19u);
  EXPECT_EQ(*ParseUDPMessage(wire), m);
}

TEST(Hysteria2Protocol, HeadsRoundTripWithPaddingAndPayload) {
  auto req = *WriteTCPRequest({"[2001:db8::1]:8443"});
  const std::size_t head = req.size();
  // Padding of 64 bytes or more needs a two-byte length varint, since one byte holds at most 63;
  // the least head is 2 + 1 + 18 + 2 + 64 = 87 bytes.
  EXPECT_GE(head, 2 + 1 + 18 + 2 + kMinTCPPadding);
  req.insert(req.end(), {'G', 'E', 'T'});  // fast-open payload after the head
  auto p = ParseTCPRequest(req);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Value.Addr, "[2001:db8::1]:8443");
  EXPECT_EQ((*p)->Size, head);
  // Every cut inside the head asks for more.
  for (std::size_t n = 0; n < head; ++n) {
    auto q = ParseTCPRequest(ByteView(req).first(n));
    ASSERT_TRUE(q) << n;
    EXPECT_FALSE(*q) << n;
  }
  auto res = *WriteTCPResponse({false, "dial failed"}, 300);
  auto r = ParseTCPResponse(res);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->Value.OK);
  EXPECT_EQ((*r)->Value.Message, "dial failed");
  EXPECT_EQ((*r)->Size, res.size());
}

TEST(Hysteria2Protocol, HeadsOverTheLimitsAreErrors) {
  auto withLens = [](std::uint64_t addrLen, std::uint64_t padLen) {
    Bytes b{0x44, 0x01};
    quic::AppendVarint(b, addrLen);
    b.resize(b.size() + std::min<std::uint64_t>(addrLen, 4000), 'a');
    quic::AppendVarint(b, padLen);
    return b;
  };
  // Lengths are refused before their bytes arrive.
  EXPECT_FALSE(ParseTCPRequest(withLens(2049, 0)));
  EXPECT_TRUE(ParseTCPRequest(withLens(2048, 0)));
  // No padding bytes follow here, so asking for more would be the other possible answer; the
  // length itself has to bring the error.
  EXPECT_FALSE(ParseTCPRequest(withLens(3, 4097)));
  EXPECT_FALSE(ParseTCPRequest(withLens(3, quic::kMaxVarint)));
  // A four-byte form of 0x401 is not a proxy stream's head.
  EXPECT_FALSE(ParseTCPRequest(Hex("80000401 00 00")));
  EXPECT_FALSE(ParseTCPResponse(Hex("02 00 00")));
  EXPECT_FALSE(WriteTCPRequest({std::string(2049, 'x')}, 0));
  EXPECT_FALSE(ParseUDPMessage(Hex("00000001 0000 00 01 0a 3132")));  // address cut short
  EXPECT_FALSE(ParseUDPMessage(Hex("00000001 0000 00")));
  Bytes longAddr = Hex("00000001 0000 00 01");
  quic::AppendVarint(longAddr, 2049);
  // The address is complete this time, so its length is the sole ground for refusal.
  longAddr.resize(longAddr.size() + 2049, 'a');
  EXPECT_FALSE(ParseUDPMessage(longAddr));
}

TEST(Hysteria2Protocol, PeekTellsProxyStreamsFromHttp3) {
  struct Case {
    const char* hex;
    StreamKind want;
  } cases[] = {
      {"", StreamKind::NeedMore},        {"44", StreamKind::NeedMore},
      {"4401", StreamKind::Proxy},       {"44010f", StreamKind::Proxy},
      {"4402", StreamKind::HTTP3},       {"01", StreamKind::HTTP3},  // a HEADERS frame
      {"00", StreamKind::HTTP3},         {"80000401", StreamKind::HTTP3},
  };
  for (const auto& c : cases) EXPECT_EQ(PeekStream(Hex(c.hex)), c.want) << c.hex;
}

UDPMessage Big(std::size_t n, std::uint16_t pid = 7) {
  UDPMessage m{42, pid, 0, 1, "example.com:53", {}};
  // 31 is odd, so the bytes run through 256 different values before repeating, and pieces put
  // together in the wrong order would not compare equal.
  for (std::size_t i = 0; i < n; ++i) m.Data.push_back(static_cast<std::uint8_t>(i * 31));
  return m;
}

TEST(Hysteria2Frag, SplitsAboveTheSizeAndReassemblesInAnyOrder) {
  const auto m = Big(3000);
  EXPECT_EQ(FragUDPMessage(m, 3100).size(), 1u);
  auto frags = FragUDPMessage(m, 1197);
  // The header takes 8 + 1 + 14 = 23 bytes, which leaves 1174 for data in each piece: 1174 + 1174
  // + 652 = 3000.
  ASSERT_EQ(frags.size(), 3u);
  for (const auto& f : frags) {
    EXPECT_LE(f.Size(), 1197u);
    EXPECT_EQ(f.FragCount, 3);
    EXPECT_EQ(f.Addr, m.Addr);
  }
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[0]));
  EXPECT_FALSE(d.Feed(frags[0]));  // repeated
  auto whole = d.Feed(frags[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, m);
  EXPECT_EQ(d.Pending(), 0u);
  EXPECT_EQ(d.PendingBytes(), 0u);
  // No room even for the header, or more than 255 pieces: dropped.
  EXPECT_TRUE(FragUDPMessage(m, m.HeaderSize()).empty());
  // Ten data bytes a piece would need 256 pieces, one more than the 8-bit FragCount can hold.
  EXPECT_TRUE(FragUDPMessage(Big(256 * 10), m.HeaderSize() + 10).empty());
}

TEST(Hysteria2Frag, InterleavedPacketsOfOneSessionBothComplete) {
  // Keyed by (session, packet): a second datagram does not discard the first.
  auto a = FragUDPMessage(Big(2000, 1), 1197), b = FragUDPMessage(Big(2500, 2), 1197);
  Defragger d;
  // At 1174 data bytes a piece, 2000 bytes make two pieces and 2500 make three.
  EXPECT_FALSE(d.Feed(a[0]));
  EXPECT_FALSE(d.Feed(b[0]));
  EXPECT_FALSE(d.Feed(b[1]));
  EXPECT_TRUE(d.Feed(a[1]));
  auto bw = d.Feed(b[2]);
  ASSERT_TRUE(bw);
  EXPECT_EQ(bw->Data.size(), 2500u);
}

TEST(Hysteria2Frag, MalformedAndUnboundedInputIsCapped) {
  Defragger d;
  UDPMessage m = Big(10);
  m.FragCount = 0;
  EXPECT_FALSE(d.Feed(m));
  m.FragCount = 2;
  m.FragID = 2;
  EXPECT_FALSE(d.Feed(m));
  EXPECT_EQ(d.Pending(), 0u);
  // Never-finished datagrams: the count stays at the bound.
  for (std::uint16_t pid = 0; pid < 1000; ++pid) {
    UDPMessage f = Big(100, pid);
    f.FragCount = 3;
    d.Feed(f);
  }
  EXPECT_EQ(d.Pending(), Defragger::kMaxPending);
  // Large fragments: the bytes stay at the bound.
  Defragger e;
  for (std::uint16_t pid = 0; pid < 40; ++pid) {
    UDPMessage f = Big(60000, pid);
    f.FragCount = 2;
    e.Feed(f);
  }
  EXPECT_LE(e.PendingBytes(), Defragger::kMaxPendingBytes);
  // A fragment whose count differs from the first's starts over.
  Defragger g;
  UDPMessage f0 = Big(10);
  f0.FragCount = 2;
  g.Feed(f0);
  UDPMessage f1 = f0;
  f1.FragCount = 3;
  f1.FragID = 1;
  EXPECT_FALSE(g.Feed(f1));
  UDPMessage f2 = f0;
  f2.FragID = 1;
  EXPECT_FALSE(g.Feed(f2));  // the two-piece datagram was dropped
}

}  // namespace
}  // namespace veyra::transport::hysteria2
