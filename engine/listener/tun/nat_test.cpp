/*
 * Tests packet parsing and in-place rewriting first, then the NAT built on them. The packet tests
 * corrupt or rewrite hand-built TCP and UDP packets and check the parse result and the checksums.
 * The NatTest fixture feeds packets through one small Nat with a clock that moves by itself, and
 * reads the rewritten endpoints back from the packet to learn which pooled port a flow received.
 */
#include "engine/listener/tun/nat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace veyra::listener::tun {
namespace {

// Dereferences the parse result unchecked, so the literal must be a valid address and port.
netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

// A TCP segment with the given flags and payload, checksummed, built from the UDP builder's IP
// header so that both paths share the layout under test.
std::vector<std::uint8_t> Tcp(netip::AddrPort src, netip::AddrPort dst, std::uint8_t flags,
                              std::string_view payload = "") {
  // The builder's 8-byte UDP header plus these 12 bytes make room for a 20-byte TCP header, with
  // the payload right behind it.
  std::vector<std::uint8_t> body(12 + payload.size());  // 8 bytes of UDP header + 12 = 20
  std::memcpy(body.data() + 12, payload.data(), payload.size());
  auto p = BuildUdpPacket(src, dst, body);
  std::size_t ip = src.addr().Is4() ? 20 : 40;
  if (src.addr().Is4()) {
    p[9] = kProtoTCP;
    // The checksum field must be zero while the header is summed, and it needs a new sum because
    // the protocol byte has just changed.
    p[10] = p[11] = 0;
    std::uint16_t s = FoldSum(SumBytes(std::span(p).first(20)));
    p[10] = static_cast<std::uint8_t>(s >> 8);
    p[11] = static_cast<std::uint8_t>(s);
  } else {
    // IPv6 has no header checksum, so changing the next-header byte is enough.
    p[6] = kProtoTCP;
  }
  // Clears everything of the TCP header after the ports, which sit in the same first four bytes in
  // UDP and TCP. This also zeroes the checksum field before the sum below.
  std::memset(&p[ip + 4], 0, 16);
  p[ip + 4] = 0x11;  // sequence number
  // The data offset counts 32-bit words in the upper four bits: 5 words are 20 bytes, a header
  // without options.
  p[ip + 12] = 5 << 4;
  p[ip + 13] = flags;
  p[ip + 14] = 0xff;
  std::uint32_t sum = 0;
  // An IPv4 address occupies the last 4 bytes of the 16-byte form, and only those belong in its
  // pseudo-header.
  auto raw = [](const netip::Addr& a) {
    return a.Is4() ? std::span<const std::uint8_t>(a.As16()).subspan(12)
                   : std::span<const std::uint8_t>(a.As16());
  };
  sum = SumBytes(raw(src.addr()), sum);
  sum = SumBytes(raw(dst.addr()), sum);
  std::size_t len = p.size() - ip;
  // The pseudo-header also covers the protocol and the segment length, here header and payload
  // without the IP header.
  sum += kProtoTCP + static_cast<std::uint32_t>(len);
  std::uint16_t ck = FoldSum(SumBytes(std::span(p).subspan(ip), sum));
  p[ip + 16] = static_cast<std::uint8_t>(ck >> 8);
  p[ip + 17] = static_cast<std::uint8_t>(ck);
  return p;
}

// The sample is 32 bytes long: 20 of IPv4 header, 8 of UDP header and 4 of payload. Each case
// changes a fresh copy, so the indexes below are offsets into that layout.
TEST(Packet, ParseRejectsMalformed) {
  auto good = BuildUdpPacket(AP("10.0.0.2:5000"), AP("10.0.1.2:53"), std::vector<std::uint8_t>(4));
  ASSERT_TRUE(ParsePacket(good));
  ASSERT_TRUE(ChecksumsValid(good));
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> mutate;
  } cases[] = {
      {"empty", [](auto& p) { p.clear(); }},
      {"truncated IPv4 header", [](auto& p) { p.resize(19); }},
      {"total length over the buffer", [](auto& p) { p[3] += 1; }},
      {"header length under 20", [](auto& p) { p[0] = 0x44; }},
      {"header length over the total",
       [](auto& p) {
         // 0x4f claims 15 words, a 60-byte header. The total length is set to match the 32-byte
         // buffer, so that only the header length is out of range.
         p[0] = 0x4f;
         p.resize(32);
         p[2] = 0;
         p[3] = 32;
       }},
      {"more fragments", [](auto& p) { p[6] = 0x20; }},
      {"fragment offset", [](auto& p) { p[7] = 0x01; }},
      {"ICMP", [](auto& p) { p[9] = 1; }},
      {"version 5", [](auto& p) { p[0] = 0x55; }},
      {"UDP length under 8",
       [](auto& p) {
         // Bytes 24 and 25 are the UDP length, which counts its own 8-byte header and so can't be
         // 7.
         p[24] = 0;
         p[25] = 7;
       }},
      {"UDP length over the packet", [](auto& p) { p[25] += 1; }},
  };
  for (const auto& c : cases) {
    auto p = good;
    c.mutate(p);
    EXPECT_FALSE(ParsePacket(p)) << c.what;
  }
  auto v6 =
      BuildUdpPacket(AP("[fd00::2]:5000"), AP("[fd00:1::2]:53"), std::vector<std::uint8_t>(3));
  ASSERT_TRUE(ParsePacket(v6));
  EXPECT_TRUE(ChecksumsValid(v6));
  v6[6] = 44;  // a fragment header
  EXPECT_FALSE(ParsePacket(v6));
  auto syn = Tcp(AP("10.0.0.2:40000"), AP("10.0.1.2:80"), kTcpSyn);
  // Byte 32 is offset 12 of the TCP header; 4 words would be a 16-byte header.
  syn[32] = 4 << 4;  // data offset under 20
  EXPECT_FALSE(ParsePacket(syn));
}

// Packets are parsed again after the rewrite, so the new endpoints are read from the bytes and not
// from the old view. The odd payload exercises the checksum's handling of a last unpaired byte.
TEST(Packet, RewriteKeepsChecksums) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pkt;
    netip::AddrPort src, dst;
  } cases[] = {
      {"tcp v4", Tcp(AP("10.0.0.2:40000"), AP("10.0.1.2:80"), kTcpSyn, "hello"),
       AP("198.18.0.2:10000"), AP("198.18.0.1:4321")},
      {"udp v4 odd payload",
       BuildUdpPacket(AP("10.0.0.2:5000"), AP("8.8.8.8:53"), std::vector<std::uint8_t>{1, 2, 3}),
       AP("198.18.0.2:65535"), AP("198.18.0.1:1")},
      {"tcp v6", Tcp(AP("[fd00::2]:40000"), AP("[2001:db8::1]:443"), kTcpSyn, "x"),
       AP("[fdfe::2]:10001"), AP("[fdfe::1]:4321")},
      {"udp v6",
       BuildUdpPacket(AP("[fd00::2]:5000"), AP("[2001:db8::1]:53"),
                      std::vector<std::uint8_t>(100, 0xab)),
       AP("[fdfe::2]:12345"), AP("[fdfe::1]:53")},
  };
  for (auto& c : cases) {
    auto v = ParsePacket(c.pkt);
    ASSERT_TRUE(v) << c.what;
    RewritePacket(c.pkt, *v, c.src, c.dst);
    auto w = ParsePacket(c.pkt);
    ASSERT_TRUE(w) << c.what;
    EXPECT_EQ(w->src, c.src) << c.what;
    EXPECT_EQ(w->dst, c.dst) << c.what;
    EXPECT_TRUE(ChecksumsValid(c.pkt)) << c.what;
  }
  // A partial checksum (the pseudo-header's sum, as a device with offloads hands it over)
  // follows the addresses and, completed, verifies.
  for (bool six : {false, true}) {
    auto src = six ? AP("[fd00::2]:40000") : AP("10.0.0.2:40000");
    auto dst = six ? AP("[2001:db8::1]:80") : AP("10.0.1.2:80");
    auto pkt = Tcp(src, dst, 0x10, "partial payload");
    std::size_t ip = six ? 40 : 20;
    auto raw = [](const netip::Addr& a) {
      return a.Is4() ? std::span<const std::uint8_t>(a.As16()).subspan(12)
                     : std::span<const std::uint8_t>(a.As16());
    };
    std::uint32_t ps = SumBytes(raw(dst.addr()), SumBytes(raw(src.addr())));
    ps += kProtoTCP + static_cast<std::uint32_t>(pkt.size() - ip);
    // FoldSum returns the complemented sum, as its direct use as a checksum in Tcp shows.
    // Inverting it again gives the plain sum that a partial checksum field carries.
    std::uint16_t partial = static_cast<std::uint16_t>(~FoldSum(ps));
    pkt[ip + 16] = static_cast<std::uint8_t>(partial >> 8);
    pkt[ip + 17] = static_cast<std::uint8_t>(partial);
    auto v = *ParsePacket(pkt);
    // Set by hand, because here the test plays the device that reports the offload.
    v.partialCsum = true;
    RewritePacket(pkt, v, six ? AP("[fdfe::2]:10001") : AP("198.18.0.2:10001"),
                  six ? AP("[fdfe::1]:4321") : AP("198.18.0.1:4321"));
    // The payload is not summed yet, so the packet must not verify before CompleteChecksum has
    // run.
    EXPECT_FALSE(ChecksumsValid(pkt));
    CompleteChecksum(pkt, v);
    EXPECT_TRUE(ChecksumsValid(pkt)) << six;
  }
  // A UDP over IPv4 packet sent without a checksum keeps none.
  auto p = BuildUdpPacket(AP("10.0.0.2:5000"), AP("8.8.8.8:53"), std::vector<std::uint8_t>(2));
  // Bytes 26 and 27 are the UDP checksum; zero means "none sent" over IPv4, and the rewrite has to
  // leave it so.
  p[26] = p[27] = 0;
  RewritePacket(p, *ParsePacket(p), AP("1.1.1.1:1"), AP("2.2.2.2:2"));
  EXPECT_EQ(p[26] | p[27], 0);
  EXPECT_TRUE(ChecksumsValid(p));
}

// TCP listens on 4321 and UDP on 5353 in both families, and the table holds three flows, few
// enough for a test to overflow it.
class NatTest : public ::testing::Test {
 protected:
  Nat::Clock::time_point now_{};
  Nat nat_{NatFamily{A("198.18.0.1"), A("198.18.0.2")}, NatFamily{A("fdfe::1"), A("fdfe::2")}, 4321,
           5353, 3};

  // Rewrites `p` in place, so callers can parse it afterwards to see the new endpoints. Each
  // parsed packet arrives one second after the one before.
  Nat::Verdict Run(std::vector<std::uint8_t>& p) {
    auto v = ParsePacket(p);
    if (!v) return Nat::Verdict::Drop;
    now_ += std::chrono::seconds(1);
    return nat_.Rewrite(p, *v, now_);
  }
};

TEST_F(NatTest, FlowAndAnswerRoundTrip) {
  for (const char* pair : {"10.0.0.2:40000 10.0.1.2:80", "[fd00::2]:40000 [2001:db8::1]:80"}) {
    std::string s(pair);
    auto src = AP(s.substr(0, s.find(' ')).c_str()), dst = AP(s.substr(s.find(' ') + 1).c_str());
    auto syn = Tcp(src, dst, kTcpSyn);
    ASSERT_EQ(Run(syn), Nat::Verdict::Forward) << pair;
    auto v = *ParsePacket(syn);
    EXPECT_EQ(v.dst.port(), 4321);
    EXPECT_TRUE(ChecksumsValid(syn));
    auto sess = nat_.Lookup(kProtoTCP, v.src.port());
    ASSERT_TRUE(sess);
    EXPECT_EQ(sess->src, src);
    EXPECT_EQ(sess->dst, dst);
    // The same flow keeps its port; the answer goes back to the original endpoints.
    auto ack = Tcp(src, dst, 0x10);
    ASSERT_EQ(Run(ack), Nat::Verdict::Forward);
    EXPECT_EQ(ParsePacket(ack)->src, v.src);
    // The answer swaps the rewritten endpoints, as the local stack would: from the listening port
    // to the pooled port.
    auto answer = Tcp(v.dst, v.src, kTcpSyn | 0x10, "data");
    ASSERT_EQ(Run(answer), Nat::Verdict::Reply);
    EXPECT_EQ(ParsePacket(answer)->src, dst);
    EXPECT_EQ(ParsePacket(answer)->dst, src);
    EXPECT_TRUE(ChecksumsValid(answer));
  }
}

TEST_F(NatTest, DropsWhatItCannotCarry) {
  // A segment of an unknown flow that is no SYN; an answer to a port never handed out.
  auto stray = Tcp(AP("10.0.0.2:1"), AP("10.0.1.2:80"), 0x10);
  EXPECT_EQ(Run(stray), Nat::Verdict::Drop);
  // The endpoints match the listener's answer pattern, so this goes down the reply path and fails
  // there for want of a flow on port 20000.
  auto orphan = Tcp(AP("198.18.0.1:4321"), AP("198.18.0.2:20000"), 0x10);
  EXPECT_EQ(Run(orphan), Nat::Verdict::Drop);
  // A UDP datagram opens a flow without any handshake.
  auto udp = BuildUdpPacket(AP("10.0.0.2:5000"), AP("10.0.1.2:7"), std::vector<std::uint8_t>(1));
  EXPECT_EQ(Run(udp), Nat::Verdict::Forward);
  EXPECT_EQ(ParsePacket(udp)->dst, AP("198.18.0.1:5353"));
}

// Flows from source ports 1000 and 1001 open, then 1000 is seen again, then 1002 fills the table.
// Opening 1003 evicts 1001. Its pooled port 10001 isn't handed out again, as the cursor has moved
// on to 10003, so looking it up finds nothing.
TEST_F(NatTest, TableIsBoundedByLeastRecentlySeen) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    auto syn = Tcp(netip::AddrPort(A("10.0.0.2"), static_cast<std::uint16_t>(1000 + i)),
                   AP("10.0.1.2:80"), kTcpSyn);
    ASSERT_EQ(Run(syn), Nat::Verdict::Forward);
    ports.push_back(ParsePacket(syn)->src.port());
    if (i == 1) {  // the first flow is seen again, so the second is the oldest
      auto again = Tcp(AP("10.0.0.2:1000"), AP("10.0.1.2:80"), 0x10);
      ASSERT_EQ(Run(again), Nat::Verdict::Forward);
    }
  }
  EXPECT_EQ(nat_.Size(), 3u);
  EXPECT_TRUE(nat_.Lookup(kProtoTCP, ports[0]));
  EXPECT_FALSE(nat_.Lookup(kProtoTCP, ports[1]));
  EXPECT_TRUE(nat_.Lookup(kProtoTCP, ports[3]));
}

}  // namespace
}  // namespace veyra::listener::tun
