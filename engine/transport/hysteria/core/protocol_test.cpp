/*
 * Checks the message codec, the host and port helpers and the UDP fragmenter against fixed bytes
 * and worked sizes. The encoders are compared with literal hex, while the decoders are fed bytes
 * built by hand, so an error made alike in both directions would still show. The fragment tests
 * split a message with FragUDPMessage, and the reassembly test then feeds such pieces to a
 * Defragger in chosen orders. Each Defragger keeps state between calls, so the order of the Feed
 * lines is part of what is tested.
 */
#include "engine/transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

#include "engine/transport/hysteria/core/frag.h"
#include "engine/transport/hysteria/core/test_fixture.h"

namespace veyra::transport::hysteria::core {
namespace {

using testing::B;

std::string Hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[static_cast<int>(x) >> 4];
    s += d[static_cast<int>(x) & 15];
  }
  return s;
}

// The vectors of the protocol notes.
TEST(HysteriaProtocol, Vectors) {
  auto hello = EncodeClientHello({1'250'000, 12'500'000, B("secret")});
  ASSERT_TRUE(hello);
  // The fields in order: version 03, 1,250,000 as 0x1312d0 in eight bytes, 12,500,000 as 0xbebc20
  // in eight, the auth length 0006, then the six letters.
  EXPECT_EQ(Hex(*hello), "0300000000001312d00000000000bebc200006736563726574");
  EXPECT_EQ(EncodeClientHello({1, 2, B("ab")})->size(), 21u);  // 1 + 8 + 8 + 2 + 2
  auto req = EncodeClientRequest({false, "example.com", 443});
  // The flag 00 for TCP, the host length 000b (11), the host, then port 443 as 01bb.
  EXPECT_EQ(Hex(*req), "00000b6578616d706c652e636f6d01bb");
  EXPECT_EQ(Hex(*EncodeClientRequest({true, "", 0})), "0100000000");
}

TEST(HysteriaProtocol, Decoders) {
  // Any non-zero byte is true; bytes after the message are ignored.
  Bytes sh = {std::byte{2}};
  testing::PutBE(sh, 5, 8);
  testing::PutBE(sh, 6, 8);
  testing::PutBE(sh, 2, 2);
  sh.push_back(std::byte{'h'});
  sh.push_back(std::byte{'i'});
  sh.push_back(std::byte{0xff});
  auto h = DecodeServerHello(sh);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->OK);
  EXPECT_EQ(h->SendBPS, 5u);
  EXPECT_EQ(h->RecvBPS, 6u);
  EXPECT_EQ(h->Message, "hi");
  // Stops at size() - 2, because the last byte is the extra 0xff: a cut at size() - 1 still holds
  // the whole message and would decode.
  for (std::size_t cut = 0; cut < sh.size() - 1; ++cut)
    EXPECT_FALSE(DecodeServerHello(std::span(sh).first(cut))) << cut;

  // One OK byte, the session id 00 00 01 02 (0x102), the message length 00 01 and the letter. The
  // first 7 bytes alone promise a letter that is not there, so they must fail.
  Bytes resp = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1},
                std::byte{2}, std::byte{0}, std::byte{1}, std::byte{'x'}};
  auto r = DecodeServerResponse(resp);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->UDPSessionID, 0x102u);
  EXPECT_EQ(r->Message, "x");
  EXPECT_FALSE(DecodeServerResponse(std::span(resp).first(7)));

  UdpMessage m{9, "::1", 53, 3, 1, 2, B("data")};
  auto enc = EncodeUdpMessage(m);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->size(), m.Size());
  EXPECT_EQ(m.HeaderSize(), 14u + 3);
  auto back = DecodeUdpMessage(*enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionID, 9u);
  EXPECT_EQ(back->Host, "::1");
  EXPECT_EQ(back->MsgID, 3);
  EXPECT_EQ(back->FragCount, 2);
  EXPECT_EQ(back->Data, B("data"));
  EXPECT_FALSE(DecodeUdpMessage(std::span(*enc).first(enc->size() - 1)));
}

TEST(HysteriaProtocol, HostPort) {
  EXPECT_EQ(JoinHostPort("::1", 53), "[::1]:53");
  EXPECT_EQ(JoinHostPort("a.b", 1), "a.b:1");
  struct Case {
    const char* in;
    const char* host;  // null: an error
    std::uint16_t port;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", 80}, {"[::1]:0", "::1", 0}, {"h:65535", "h", 65535},
      {"h:65536", nullptr, 0},       {"h", nullptr, 0},     {"::1:5", nullptr, 0},
      {"[::1]", nullptr, 0},         {"h:x", nullptr, 0},   {":7", "", 7},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (!c.host) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(HysteriaFrag, Split) {
  UdpMessage m{1, "h", 53, 77, 0, 1, Bytes(3000, std::byte{1})};
  for (std::size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = std::byte(i & 0xff);
  auto f = FragUDPMessage(m, 1200);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);
  // The header takes 14 + 1 bytes for host "h", which leaves 1200 - 15 = 1185 per fragment; 3000 -
  // 2 * 1185 = 630 remain for the last.
  const std::size_t sizes[] = {1185, 1185, 630};
  Bytes joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*f)[i].Data.size(), sizes[i]);
    EXPECT_EQ((*f)[i].FragID, i);
    EXPECT_EQ((*f)[i].FragCount, 3);
    EXPECT_EQ((*f)[i].MsgID, 77);
    EXPECT_EQ((*f)[i].Host, "h");
    EXPECT_LE((*f)[i].Size(), 1200u);
    joined.insert(joined.end(), (*f)[i].Data.begin(), (*f)[i].Data.end());
  }
  EXPECT_EQ(joined, m.Data);
  // A fitting message is itself, even empty.
  UdpMessage e{1, "h", 53, 0, 0, 1, {}};
  auto one = FragUDPMessage(e, 1200);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].FragCount, 1);
  // No room for data, or more than 255 fragments: refused.
  EXPECT_FALSE(FragUDPMessage(m, 15));
  EXPECT_TRUE(FragUDPMessage(m, 28));   // 13 bytes of room: 231 fragments
  EXPECT_FALSE(FragUDPMessage(m, 26));  // 11 bytes of room: 273 fragments
}

TEST(HysteriaFrag, Defragger) {
  UdpMessage m{1, "h", 53, 5, 0, 1, Bytes(2500)};
  for (std::size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = std::byte(i * 3 & 0xff);
  auto f = *FragUDPMessage(m, 1000);
  ASSERT_EQ(f.size(), 3u);
  Defragger d;
  // Order 2, 0, 1 joins in order 0, 1, 2; a duplicate is dropped.
  EXPECT_FALSE(d.Feed(f[2]));
  EXPECT_FALSE(d.Feed(f[0]));
  EXPECT_FALSE(d.Feed(f[0]));
  auto whole = d.Feed(f[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Data, m.Data);
  EXPECT_EQ(whole->FragCount, 1);
  EXPECT_EQ(whole->FragID, 0);
  EXPECT_FALSE(d.Feed(f[1]));  // a late duplicate of a finished message
  // Another id discards the message in progress.
  auto g = f;
  for (auto& x : g) x.MsgID = 6;
  EXPECT_FALSE(d.Feed(g[0]));
  EXPECT_FALSE(d.Feed(f[0]));  // id 5 again starts over
  // Feeding id 5 has thrown away g[0], so g[1] and g[2] fill only two of the three slots and id 6
  // stays unfinished.
  EXPECT_FALSE(d.Feed(g[1]));
  EXPECT_FALSE(d.Feed(g[2]));
  // A fragment beyond the slots of its message, or with id not below its count, is dropped.
  Defragger e;
  EXPECT_FALSE(e.Feed(f[0]));
  auto beyond = f[1];
  beyond.FragID = 3;
  beyond.FragCount = 4;
  EXPECT_FALSE(e.Feed(beyond));
  auto bad = f[1];
  bad.FragID = 3;
  EXPECT_FALSE(e.Feed(bad));
  EXPECT_FALSE(e.Feed(f[1]));
  // Completes the message from f[0], f[1] and f[2], which shows that the two dropped fragments did
  // not disturb the one in progress.
  EXPECT_TRUE(e.Feed(f[2]));
  // A whole message passes unchanged.
  EXPECT_TRUE(e.Feed(UdpMessage{1, "h", 53, 0, 0, 1, B("x")}));
}

}  // namespace
}  // namespace veyra::transport::hysteria::core
