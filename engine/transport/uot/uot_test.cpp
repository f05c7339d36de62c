/*
 * Checks the UoT wire format byte by byte and the behaviour of Conn on scripted streams. Written
 * bytes are compared as hex or fed back into a reading Conn, so encoder and decoder are tested
 * both against fixed bytes and against each other. Reads are split, truncated or given too small a
 * buffer to show that packet boundaries hold.
 */
#include "engine/transport/uot/uot.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::uot {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ScriptStream;

// The parse result is used unchecked, so only valid address literals may be passed.
constant::Addr Udp(const char* s) { return constant::MakeUDPAddr(*netip::AddrPort::Parse(s)); }

TEST(UoT, NamesAndRequestHeader) {
  EXPECT_EQ(RequestDestination(1), "sp.udp-over-tcp.arpa");
  EXPECT_EQ(RequestDestination(2), "sp.v2.udp-over-tcp.arpa");
  EXPECT_TRUE(IsMagicAddress("sp.v2.udp-over-tcp.arpa"));
  EXPECT_FALSE(IsMagicAddress("example.com"));
  Request r{false, socks5::ParseAddr("1.2.3.4:53")};
  EXPECT_EQ(Hex(EncodeRequest(r)), "00 01 01 02 03 04 00 35");
  // Delivered in pieces of three, so the header has to be assembled from several reads.
  ScriptStream in(EncodeRequest(Request{true, socks5::ParseAddr("example.com:80")}), 3);
  auto back = runtime::RunSync(ReadRequest(in));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsConnect);
  EXPECT_EQ(back->Destination.String(), "example.com:80");
}

TEST(UoT, ClientWritesRequestOnceThenPacketsAndReadsAcrossShortReads) {
  auto s = std::make_unique<ScriptStream>(std::vector<std::byte>{});
  // Conn takes over the stream; this raw pointer stays usable only while c lives.
  auto* wire = s.get();
  Conn c(std::move(s), false, Request{false, socks5::ParseAddr("8.8.8.8:53")});
  ASSERT_TRUE(runtime::RunSync(c.WriteTo(Bytes("hi"), Udp("8.8.8.8:53"))));
  ASSERT_TRUE(runtime::RunSync(c.WriteTo(Bytes("hi"), Udp("8.8.8.8:53"))));
  ASSERT_EQ(wire->writeCalls.size(), 2u);
  // Flag 00 and the SOCKS address starting with 01, then the packet, where the same address starts
  // with UoT code 00.
  EXPECT_EQ(wire->writeCalls[0], "00 01 08 08 08 08 00 35 00 08 08 08 08 00 35 00 02 68 69");
  EXPECT_EQ(wire->writeCalls[1], "00 08 08 08 08 00 35 00 02 68 69");

  // A server end reading them byte by byte, then an IPv6 and a domain packet.
  std::vector<std::byte> stream(wire->written.begin() + 8, wire->written.end());
  std::byte tmp[300];
  auto v6 = EncodePacket(tmp, socks5::ParseAddr("[2001:db8::1]:443"), Bytes("six"), false);
  stream.insert(stream.end(), tmp, tmp + *v6);
  auto dn = EncodePacket(tmp, socks5::ParseAddr("example.com:53"), Bytes("name"), false);
  // Code 2 marks a domain in UoT packets.
  EXPECT_EQ(std::uint8_t(tmp[0]), 2);
  stream.insert(stream.end(), tmp, tmp + *dn);
  // Starts past the 8 request bytes (flag 1 + address 7), because Conn itself does not read a
  // request.
  Conn server(std::make_unique<ScriptStream>(stream, 1), false);
  std::byte buf[100];
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto r = runtime::RunSync(server.ReadFrom(buf));
    ASSERT_TRUE(r) << i;
    got.push_back(std::string(reinterpret_cast<char*>(buf), r->first) + "@" +
                  r->second->String());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hi@8.8.8.8:53", "hi@8.8.8.8:53",
                                           "six@[2001:db8::1]:443", "name@example.com:53"}));
}

TEST(UoT, CutAndBadPacketsFailUnderUoTRead) {
  std::byte tmp[64];
  auto n = EncodePacket(tmp, socks5::ParseAddr("8.8.8.8:53"), Bytes("hello"), false);
  // The packet has 7 + 2 + 5 = 14 bytes, so cuts 1 to 13 end inside the address, the length or the
  // data.
  for (std::size_t cut = 1; cut < *n; ++cut) {
    ScriptStream in(std::vector<std::byte>(tmp, tmp + cut));
    std::byte buf[64];
    auto r = runtime::RunSync(ReadPacket(in, buf, false));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().Message().rfind("UoT read: ", 0), 0u) << r.error().Message();
    // Both are accepted, since a cut can fall between two reads, as after byte 7, or inside one.
    EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF()) || r.error().Is(ErrEOF())) << cut;
  }
  ScriptStream bad(Bytes({7, 0, 0}));
  std::byte buf[8];
  EXPECT_EQ(runtime::RunSync(ReadPacket(bad, buf, false)).error().Message(),
            "UoT read: unknown address type 7");
  // A datagram longer than the buffer is cut and the next one is still found.
  std::vector<std::byte> two(tmp, tmp + *n);
  two.insert(two.end(), tmp, tmp + *n);
  ScriptStream in(two);
  std::byte small[2];
  auto a = runtime::RunSync(ReadPacket(in, small, false));
  // Works only if the first read dropped the 3 bytes of "hello" that did not fit.
  auto b = runtime::RunSync(ReadPacket(in, small, false));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->n, 2u);
  EXPECT_EQ(b->addr.String(), "8.8.8.8:53");
}

TEST(UoT, ConnectModeCarriesOnlyLengths) {
  auto s = std::make_unique<ScriptStream>(Bytes({0, 3, 'a', 'b', 'c'}));
  auto* wire = s.get();
  auto peer = Udp("9.9.9.9:53");
  Conn c(std::move(s), true, Request{true, socks5::ParseAddr("9.9.9.9:53")}, peer);
  // A null destination is fine in connect mode.
  ASSERT_TRUE(runtime::RunSync(c.WriteTo(Bytes("xy"), nullptr)));
  // Flag 01 and the address appear in the request only; the packet is just length 00 02 and "xy".
  EXPECT_EQ(wire->writeCalls[0], "01 01 09 09 09 09 00 35 00 02 78 79");
  std::byte buf[10];
  auto r = runtime::RunSync(c.ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 3u);
  // The same address object that was given to the constructor, not one parsed from the stream.
  EXPECT_EQ(r->second, peer);
}

}  // namespace
}  // namespace veyra::transport::uot
