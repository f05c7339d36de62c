/*
 * Checks the TUIC version 5 encoding against literal bytes, then reads such bytes back, so a
 * mistake made alike in writer and reader still shows. Most input is held in memory and read
 * through Reader; the Connect test uses a scripted stream to see where reading stops. The token
 * test puts a lambda in place of the TLS exporter, so no connection is needed.
 */
#include "engine/transport/tuic/v5/protocol.h"

#include <gtest/gtest.h>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::tuic::v5 {
namespace {

using transport::testing::Bytes;

// Copies the bytes out, as the buffer ends with this function.
template <class T>
std::vector<std::byte> Encode(const T& v) {
  pool::Buffer b;
  v.WriteTo(b);
  return {b.Bytes().begin(), b.Bytes().end()};
}

Address IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return NewAddressAddrPort({netip::Addr::From4({a, b, c, d}), port});
}

TEST(TuicV5ProtocolTest, CommandBytes) {
  const auto pkt = NewPacket(1, 0x0203, 1, 0, 3, IPv4(1, 2, 3, 4, 53), Bytes("abc"));
  EXPECT_EQ(Encode(pkt), Bytes({5, 2, 0, 1, 2, 3, 1, 0, 0, 3, 1, 1, 2, 3, 4, 0, 0x35, 0x61, 0x62,
                                0x63}));
  EXPECT_EQ(pkt.BytesLen(), 20u);
  EXPECT_EQ(Encode(NewHeartbeat()), Bytes({5, 4}));
  EXPECT_EQ(Encode(NewDissociate(0x1234)), Bytes({5, 3, 0x12, 0x34}));

  std::array<std::byte, 16> uuid;
  std::array<std::byte, 32> token;
  // The two ranges, 0 to 15 and 0x80 to 0x9f, do not overlap, so a field written in the wrong
  // place cannot pass.
  for (int i = 0; i < 16; ++i) uuid[i] = std::byte(i);
  for (int i = 0; i < 32; ++i) token[i] = std::byte(0x80 + i);
  const auto auth = Encode(NewAuthenticate(uuid, token));
  ASSERT_EQ(auth.size(), 50u);
  EXPECT_EQ(auth[0], std::byte{5});
  EXPECT_EQ(auth[1], std::byte{0});
  EXPECT_TRUE(std::equal(uuid.begin(), uuid.end(), auth.begin() + 2));
  // The token starts at 18, behind the 2-byte head and the 16-byte UUID.
  EXPECT_TRUE(std::equal(token.begin(), token.end(), auth.begin() + 18));
  Reader r(auth);
  auto h = ReadCommandHead(r);
  ASSERT_TRUE(h);
  auto back = ReadAuthenticateWithHead(*h, r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uuid, uuid);
  EXPECT_EQ(back->token, token);

  EXPECT_EQ(PacketOverhead(), 29u);
  EXPECT_EQ(kMaxFragmentSize, 1170u);
}

TEST(TuicV5ProtocolTest, Addresses) {
  struct Case {
    std::vector<std::byte> wire;
    std::size_t consumed;  // bytes the reader takes
    std::uint8_t type;
    std::size_t addrLen;
    std::uint16_t port;
    // A null text means that String is not compared for this case.
    const char* text;
  } cases[] = {
      {Bytes({0, 3, 0x61, 0x2e, 0x62, 1, 0xbb}), 7, kAddrDomain, 4, 443, "a.b:443"},
      {Bytes({0, 0, 0, 80}), 4, kAddrDomain, 1, 80, ":80"},
      {Bytes({0xff, 0, 0x35}), 1, kAddrNone, 0, 0, nullptr},
      {Bytes({7, 1, 0, 9, 9}), 3, 7, 0, 256, nullptr},
      {Bytes({1, 10, 0, 0, 1, 0, 53}), 7, kAddrIPv4, 4, 53, "10.0.0.1:53"},
      {Bytes({2, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), 19, kAddrIPv6, 16,
       53, "[2001:db8::1]:53"},
  };
  for (const auto& c : cases) {
    Reader r(c.wire);
    auto a = ReadAddress(r);
    ASSERT_TRUE(a) << a.error().Message();
    // Several inputs have spare bytes at the end to show where the reader stops: after 0xff it
    // takes nothing more, while type 7 takes two bytes as port 0x0100 = 256 and leaves the two
    // nines.
    EXPECT_EQ(c.wire.size() - r.Remaining(), c.consumed);
    EXPECT_EQ(a->type, c.type);
    EXPECT_EQ(a->addr.size(), c.addrLen);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->BytesLen(), c.type == 7 ? 3u : c.consumed);
    if (c.text) {
      EXPECT_EQ(a->String(), c.text);
    }
    if (c.type != 7) {
      EXPECT_EQ(Encode(*a), std::vector(c.wire.begin(), c.wire.begin() + c.consumed));
    }
  }
  // A 255-byte name both ways; a name holding a colon is bracketed.
  constant::Metadata m;
  m.Host = std::string(255, 'x');
  m.DstPort = 1;
  auto longest = NewAddress(m);
  ASSERT_TRUE(longest);
  const auto wire = Encode(*longest);
  // Type, length byte, 255 bytes of name and the port make 259 bytes. One more byte of name would
  // not fit the length byte, so 256 is refused below.
  ASSERT_EQ(wire.size(), 1 + 1 + 255 + 2u);
  Reader r(wire);
  EXPECT_EQ(*ReadAddress(r), *longest);
  m.Host = std::string(256, 'x');
  EXPECT_FALSE(NewAddress(m));
  m.Host = "fe80::1";
  EXPECT_EQ(NewAddress(m)->String(), "[fe80::1]:1");
  EXPECT_EQ(IPv4(1, 2, 3, 4, 80).SocksAddr().String(), "1.2.3.4:80");
}

// The same mapped address goes two ways: from an AddrPort it becomes IPv4, while from a Metadata
// record it keeps its 16 bytes.
TEST(TuicV5ProtocolTest, ConversionsKeepOrUnmap) {
  const auto mapped = *netip::Addr::Parse("::ffff:10.0.0.1");
  EXPECT_EQ(NewAddressAddrPort({mapped, 53}).type, kAddrIPv4);
  constant::Metadata m;
  m.DstIP = mapped;
  m.DstPort = 53;
  auto a = NewAddress(m);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, kAddrIPv6);
  EXPECT_EQ(a->addr.size(), 16u);
  EXPECT_EQ(NewAddress(constant::Metadata{})->addr, Bytes({0}));

  auto named = NewAddressNetAddr(std::make_shared<constant::TextAddr>("udp", "example.com:80"));
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->type, kAddrDomain);
  EXPECT_EQ(named->String(), "example.com:80");
  // Without a port the text is neither an IP with port nor a host with port, so the conversion
  // fails.
  EXPECT_FALSE(NewAddressNetAddr(std::make_shared<constant::TextAddr>("udp", "example.com")));
  auto ip = NewAddressNetAddr(std::make_shared<constant::TextAddr>("udp", "[::1]:5"));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->type, kAddrIPv6);
  EXPECT_EQ(ip->SocksAddr().String(), "[::1]:5");
}

TEST(TuicV5ProtocolTest, HeadsAndErrors) {
  // Any version is read; only the type is compared.
  for (std::uint8_t ver : {4, 5, 9}) {
    const auto b = Bytes({ver, 3, 0x12, 0x34});
    Reader r(b);
    auto h = ReadCommandHead(r);
    ASSERT_TRUE(h);
    auto d = ReadDissociateWithHead(*h, r);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->assocId, 0x1234);
  }
  struct Case {
    std::vector<std::byte> in;
    const char* err;
  } cases[] = {
      {Bytes({5, 7, 0, 0}), "error command type: UnknowCommand: 0x7"},
      {Bytes({5, 1, 1, 1, 2, 3, 4, 0, 80}), "error command type: Connect"},
      {Bytes({5}), "EOF"},
      {Bytes({5, 2, 0, 1}), "unexpected EOF"},
      {Bytes({5, 2, 0, 1, 0, 2, 1, 0, 0, 5, 0xff, 1, 2}), "unexpected EOF"},
  };
  // The second case is a well-formed Connect, refused for its type alone. A lone head byte gives
  // plain "EOF", because the head is read byte by byte, whereas two of the eight fixed bytes give
  // "unexpected EOF". In the last case SIZE is 5 and only two data bytes follow.
  for (const auto& c : cases) {
    Reader r(c.in);
    auto p = ReadPacket(r);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.err);
  }
  EXPECT_EQ(CommandTypeString(kHeartbeat), "Heartbeat");
}

TEST(TuicV5ProtocolTest, ConnectFromStreamStopsAfterAddress) {
  // The last two bytes, 0x68 0x69, are "hi" and stand for data behind the Connect. They must still
  // be in the stream afterwards.
  transport::testing::ScriptStream s(Bytes({5, 1, 0, 3, 0x61, 0x2e, 0x62, 1, 0xbb, 0x68, 0x69}), 2);
  auto c = runtime::RunSync(ReadConnectStream(s));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->addr.String(), "a.b:443");
  std::array<std::byte, 2> rest;
  ASSERT_TRUE(runtime::RunSync(socks5::ReadFull(s, rest)));
  EXPECT_EQ(std::vector(rest.begin(), rest.end()), Bytes("hi"));
  // Reading ends at the wrong type, so the remaining byte is never taken for an address.
  transport::testing::ScriptStream bad(Bytes({5, 2, 0, 1}));
  EXPECT_EQ(runtime::RunSync(ReadConnectStream(bad)).error().Message(),
            "error command type: Packet");
}

TEST(TuicV5ProtocolTest, TokenFromExporter) {
  std::array<std::byte, 16> uuid{};
  uuid[0] = std::byte{0xaa};
  std::vector<std::byte> seenLabel, seenContext;
  Exporter ex = [&](std::span<const std::byte> label, std::span<const std::byte> ctx,
                    std::size_t n) -> Result<std::vector<std::byte>> {
    seenLabel.assign(label.begin(), label.end());
    seenContext.assign(ctx.begin(), ctx.end());
    // Returns as many bytes as were asked for, so a successful GenToken also shows that it asked
    // for 32.
    return std::vector<std::byte>(n, std::byte{0x42});
  };
  auto t = GenToken(ex, uuid, "pw");
  ASSERT_TRUE(t);
  EXPECT_EQ(seenLabel, std::vector(uuid.begin(), uuid.end()));
  EXPECT_EQ(seenContext, Bytes("pw"));
  std::array<std::byte, 32> other = *t;
  EXPECT_TRUE(TokenEqual(*t, other));
  // Changes only the last byte, which shows that the comparison covers all 32.
  other[31] ^= std::byte{1};
  EXPECT_FALSE(TokenEqual(*t, other));
  Exporter failing = [](auto, auto, std::size_t) -> Result<std::vector<std::byte>> {
    return Unexpected("no exporter");
  };
  // The exporter's own error comes through unchanged.
  EXPECT_EQ(GenToken(failing, uuid, "pw").error().Message(), "no exporter");
}

}  // namespace
}  // namespace veyra::transport::tuic::v5
