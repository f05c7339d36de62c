/*
 * Compares the mask and a whole packet with fixed hex strings, then checks round trips in memory
 * and over real UDP sockets on loopback. The socket test runs as a coroutine with three wrapped
 * connections: two share a password and one has another. It covers both read methods, the skipping
 * of short datagrams and what a mismatched password yields.
 */
#include "engine/transport/hysteria2/salamander.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "engine/common/net/udp_conn.h"
#include "engine/common/runtime/sync.h"

namespace veyra::transport::hysteria2 {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // += returns the string itself, so the high digit goes in first and the low one after it: 0x72
  // gives 72.
  for (auto c : b) (s += d[c >> 4]) += d[c & 15];
  return s;
}

TEST(Salamander, PublishedVector) {
  Salamander s("cry_me_a_r1ver");
  const std::array<std::uint8_t, 8> salt{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(Hex(s.Mask(salt)), "721fae781c722360391daa6ece7b040b62e07787f64705865b4198638d0b6b7f");
  // The packet for that salt: the salt, then the plaintext under the mask.
  const std::string plain = "hello, hysteria";
  std::vector<std::byte> wire(8 + plain.size());
  std::memcpy(wire.data(), salt.data(), 8);
  auto mask = s.Mask(salt);
  for (std::size_t i = 0; i < plain.size(); ++i)
    wire[8 + i] = std::byte(static_cast<std::uint8_t>(plain[i]) ^ mask[i % 32]);
  // Eight salt bytes and 15 masked ones; the first of those is 'h', 0x68 ^ 0x72 = 0x1a.
  EXPECT_EQ(Hex({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()}),
            "00010203040506071a7ac214735e0308406ede0bbc1265");
  std::vector<std::byte> back(plain.size());
  ASSERT_TRUE(s.Deobfuscate(wire, back));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), plain);
  EXPECT_FALSE(s.Deobfuscate(std::span(wire).first(7), back));
}

TEST(Salamander, RoundTripOverMoreThanOneMaskLength) {
  Salamander a("pw");
  // 1500 bytes are 46 whole masks and 28 bytes more, so both loops of the XOR run; 1508 adds the
  // salt.
  std::vector<std::byte> in(1500), out(1508), back(1500);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::byte(i);
  a.Obfuscate(in, out);
  EXPECT_NE(std::memcmp(out.data() + 8, in.data(), in.size()), 0);
  ASSERT_TRUE(a.Deobfuscate(out, back));
  EXPECT_EQ(back, in);
  // A second packet gets a fresh salt.
  std::vector<std::byte> out2(1508);
  a.Obfuscate(in, out2);
  EXPECT_NE(std::memcmp(out.data(), out2.data(), 8), 0);
}

constant::Task<void> PacketConnPair() {
  auto ex = co_await asio::this_coro::executor;
  auto open = [&] {
    udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return std::make_unique<net::UdpConn>(std::move(s));
  };
  auto rawB = open();
  net::UdpConn* spy = nullptr;
  auto spyOwner = open();
  // wrong takes over this socket below; the plain pointer still reaches it, to send bytes that
  // skip the masking, and stays good as long as wrong lives.
  spy = spyOwner.get();
  SalamanderPacketConn a(open(), "secret"), b(std::move(rawB), "secret"),
      wrong(std::move(spyOwner), "other");
  const std::string msg = "quic initial";
  auto bytes = std::as_bytes(std::span(msg.data(), msg.size()));
  // The peer's plain socket sees the salt and masked bytes; its own wrapper unmasks them.
  auto w = co_await a.WriteTo(bytes, b.LocalAddr());
  EXPECT_TRUE(w && *w == msg.size());
  auto r = co_await b.WaitReadFrom();
  EXPECT_TRUE(r);
  // GoogleTest's ASSERT macros use a plain return, which a coroutine can't contain, hence EXPECT
  // and co_return.
  if (!r) co_return;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data.data()), r->data.size()), msg);
  EXPECT_EQ(r->from->String(), a.LocalAddr()->String());
  r->release();
  // Short datagrams are skipped: the read returns the next real packet.
  co_await spy->WriteTo(bytes.first(5), b.LocalAddr());
  co_await a.WriteTo(bytes, b.LocalAddr());
  std::byte buf[64];
  auto rf = co_await b.ReadFrom(buf);
  EXPECT_TRUE(rf && rf->first == msg.size());
  if (rf) {
    EXPECT_EQ(std::memcmp(buf, msg.data(), msg.size()), 0);
  }
  // A wrong password unmasks to noise, never to the packet.
  co_await a.WriteTo(bytes, wrong.LocalAddr());
  auto rw = co_await wrong.ReadFrom(buf);
  // Nothing in the format verifies the password, so the read succeeds with the right length, 12
  // bytes, and wrong contents.
  EXPECT_TRUE(rw && rw->first == msg.size());
  if (rw) {
    EXPECT_NE(std::memcmp(buf, msg.data(), msg.size()), 0);
  }
}

TEST(Salamander, PacketConnMasksBothWays) { runtime::RunSync(PacketConnPair()); }

}  // namespace
}  // namespace veyra::transport::hysteria2
