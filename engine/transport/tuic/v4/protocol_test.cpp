/*
 * Pins the version 4 wire format to literal bytes and reads it back. Encoders are checked through
 * one helper that runs a value's WriteTo; readers are fed handwritten input, including wrong
 * types, a short command and unusual addresses. Several inputs carry a spare byte at the end,
 * which shows that a reader stops where its command or address does.
 */
#include "engine/transport/tuic/v4/protocol.h"

#include <gtest/gtest.h>

#include "engine/common/net/conns.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::tuic::v4 {
namespace {

using transport::testing::Bytes;
using transport::testing::Hex;

// Takes anything with a WriteTo, commands and addresses alike, and copies the bytes out because
// the buffer ends with the call.
template <class T>
std::vector<std::byte> Encode(const T& v) {
  pool::Buffer b;
  v.WriteTo(b);
  return {b.Bytes().begin(), b.Bytes().end()};
}

Address IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return NewAddressAddrPort({netip::Addr::From4({a, b, c, d}), port});
}

TEST(TuicV4ProtocolTest, CommandBytes) {
  // Head 4, 1, then address type 1 and its four bytes, then port 443 as 0x01 0xbb.
  EXPECT_EQ(Encode(NewConnect(IPv4(1, 2, 3, 4, 443))), Bytes({4, 1, 1, 1, 2, 3, 4, 1, 0xbb}));
  const auto pkt = NewPacket(1, 3, IPv4(1, 2, 3, 4, 53), Bytes("abc"));
  EXPECT_EQ(Encode(pkt), Bytes({4, 2, 0, 0, 0, 1, 0, 3, 1, 1, 2, 3, 4, 0, 0x35, 0x61, 0x62, 0x63}));
  // 2 for the head, 4 for the id, 2 for the length, 7 for the address and 3 for the data.
  EXPECT_EQ(pkt.BytesLen(), 18u);
  // 258 is 1 * 256 + 2, so the last two bytes show the byte order.
  EXPECT_EQ(Encode(NewDissociate(258)), Bytes({4, 3, 0, 0, 1, 2}));
  EXPECT_EQ(Encode(NewHeartbeat()), Bytes({4, 4}));
  EXPECT_EQ(Encode(NewResponse(true)), Bytes({4, 0xff, 0}));
  EXPECT_EQ(Encode(NewResponse(false)), Bytes({4, 0xff, 0xff}));
  std::array<std::byte, 32> tkn;
  // Each byte differs, so a shifted or reordered token would be noticed.
  for (int i = 0; i < 32; ++i) tkn[i] = std::byte(0x80 + i);
  const auto auth = Encode(NewAuthenticate(tkn));
  ASSERT_EQ(auth.size(), 34u);
  EXPECT_EQ(auth[0], std::byte{4});
  EXPECT_EQ(auth[1], std::byte{0});
  EXPECT_TRUE(std::equal(tkn.begin(), tkn.end(), auth.begin() + 2));
  EXPECT_EQ(PacketOverhead(), 27u);
}

TEST(TuicV4ProtocolTest, ReadersRoundTripAndCheckKind) {
  // Four different id bytes expose a wrong byte order, which an id such as 1 read back by a
  // matching mistake would hide.
  const auto pkt = NewPacket(0x01020304, 3, IPv4(1, 2, 3, 4, 53), Bytes("abc"));
  auto b = Encode(pkt);
  Reader r(b);
  auto p = ReadPacket(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->assocId, 0x01020304u);
  EXPECT_EQ(p->data, Bytes("abc"));
  EXPECT_EQ(p->addr.String(), "1.2.3.4:53");
  EXPECT_EQ(r.Remaining(), 0u);

  // Only the kind is compared, never the version.
  for (int ver : {4, 5, 9}) {
    auto rb = Bytes({ver, 0xff, 1});
    Reader rr(rb);
    auto resp = ReadResponse(rr);
    ASSERT_TRUE(resp) << ver;
    EXPECT_EQ(resp->rep, 1);
    EXPECT_TRUE(resp->IsSucceeded());
  }
  struct Case {
    std::vector<std::byte> in;
    std::string err;
  };
  // The last two inputs are bare heads: the type error has to come before any complaint about the
  // absent body.
  for (const auto& c : std::vector<Case>{
           {Bytes({4, 1, 1, 1, 2, 3, 4, 1, 0xbb}), "error command type: Connect"},
           {Bytes({4, 9}), "error command type: UnknowCommand: 0x9"},
           {Bytes({4, 4}), "error command type: Heartbeat"}}) {
    Reader rr(c.in);
    auto resp = ReadPacket(rr);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.err);
  }
  // A head without its reply byte must fail, not fall back on the field's default, which means
  // success.
  auto trunc = Bytes({4, 0xff});
  Reader rt(trunc);
  EXPECT_FALSE(ReadResponse(rt));
  EXPECT_EQ(CommandTypeString(0xff), "Response");
}

TEST(TuicV4ProtocolTest, Addresses) {
  auto dom = Bytes({0, 3, 0x61, 0x2e, 0x62, 1, 0xbb});
  Reader r(dom);
  auto a = ReadAddress(r);
  ASSERT_TRUE(a);
  // The length byte stays part of the held address.
  EXPECT_EQ(a->addr, Bytes({3, 0x61, 0x2e, 0x62}));
  EXPECT_EQ(a->String(), "a.b:443");
  EXPECT_EQ(Encode(*a), dom);
  // The SOCKS form differs from the input only in its type: 0 becomes 3 for a domain.
  EXPECT_EQ(Hex(a->SocksAddr().Bytes()), "03 03 61 2e 62 01 bb");

  // An unlisted type, 0xff included, takes its port: three bytes.
  for (int t : {7, 0xff}) {
    auto b = Bytes({t, 0, 80, 0x55});
    Reader rr(b);
    auto x = ReadAddress(rr);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->port, 80);
    EXPECT_TRUE(x->addr.empty());
    // The spare 0x55 is left for the next reader.
    EXPECT_EQ(rr.Remaining(), 1u);
    EXPECT_EQ(x->BytesLen(), 3u);
    EXPECT_EQ(Hex(x->SocksAddr().Bytes()), "00 00 50");
  }

  // The longest name a one-byte length allows: with that byte, 1 + 255 = 256 bytes are held.
  std::vector<std::byte> longName = {std::byte{0}, std::byte{255}};
  longName.resize(2 + 255, std::byte{'x'});
  longName.push_back(std::byte{0});
  longName.push_back(std::byte{1});
  Reader rl(longName);
  auto l = ReadAddress(rl);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->addr.size(), 256u);
  EXPECT_EQ(Encode(*l), longName);

  // A name of length zero is accepted and leaves just the port.
  auto empty = Bytes({0, 0, 0, 80});
  Reader re(empty);
  EXPECT_EQ(ReadAddress(re)->String(), ":80");

  // The same mapped address takes two forms: IPv4 when built from an address and port, all 16 IPv6
  // bytes when built from a connection record.
  const auto mapped = *netip::AddrPort::Parse("[::ffff:10.0.0.1]:53");
  EXPECT_EQ(NewAddressAddrPort(mapped).type, kAddrIPv4);
  constant::Metadata m;
  m.DstIP = mapped.addr();
  m.DstPort = 53;
  auto v6 = NewAddress(m);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->type, kAddrIPv6);
  EXPECT_EQ(v6->addr.size(), 16u);

  auto invalid = NewAddressAddrPort(netip::AddrPort());
  EXPECT_EQ(invalid.type, kAddrIPv6);
  EXPECT_TRUE(invalid.addr.empty());

  auto named = NewAddressNetAddr(net::NewCustomAddr("udp", "example.com:80", nullptr));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->type, kAddrDomain);
  EXPECT_EQ(named->String(), "example.com:80");
  // Without a port the name is refused, as each address has to carry one.
  EXPECT_FALSE(NewAddressNetAddr(net::NewCustomAddr("udp", "example.com", nullptr)));

  constant::Metadata big;
  // One byte more than the length byte can express.
  big.Host.assign(256, 'a');
  EXPECT_FALSE(NewAddress(big));
}

TEST(TuicV4ProtocolTest, StreamReaders) {
  transport::testing::ScriptStream s(Bytes({4, 1, 0, 3, 0x61, 0x2e, 0x62, 1, 0xbb, 0x99}), 1);
  auto c = runtime::RunSync(ReadConnectStream(s));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->addr.String(), "a.b:443");
  // The 0x99 behind the Connect must remain in the stream, where relayed data would be.
  EXPECT_EQ(s.Remaining(), 1u);

  transport::testing::ScriptStream r(Bytes({4, 0xff, 0xff, 7}));
  auto resp = runtime::RunSync(ReadResponseStream(r));
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->IsSucceeded());
  EXPECT_EQ(r.Remaining(), 1u);
}

TEST(TuicV4ProtocolTest, Token) {
  // The fixed digest pins the hash function itself; the checks below only compare results with
  // each other.
  EXPECT_EQ(Hex(GenTKN("")),
            "af 13 49 b9 f5 f9 a1 a6 a0 40 4d ea 36 dc c9 49 9b cb 25 c9 ad c1 12 b7 cc 9a 93 ca e4 "
            "1f 32 62");
  EXPECT_EQ(GenTKN("a"), GenTKN("a"));
  EXPECT_NE(GenTKN("a"), GenTKN("b"));
}

}  // namespace
}  // namespace veyra::transport::tuic::v4
