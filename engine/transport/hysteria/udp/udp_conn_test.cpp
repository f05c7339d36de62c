#include <gtest/gtest.h>

#include <set>

#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria/udp/hop_conn.h"
#include "engine/transport/hysteria/udp/obfs_udp_conn.h"
#include "engine/transport/hysteria/udp/test_support.h"

namespace veyra::transport::hysteria::udp {
namespace {

using runtime::RunSync;
using testing::LoopbackDialer;
using testing::LoopbackSocket;
using testing::PortOf;
using Bytes = std::vector<std::byte>;
using Task0 = constant::Task<void>;

Bytes Fill(std::size_t n, int seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte((i * 7 + seed) & 0xff);
  return b;
}

constant::Task<Bytes> Recv(constant::PacketConn& c) {
  Bytes buf(70000);
  auto r = co_await c.ReadFrom(buf);
  EXPECT_TRUE(r) << r.error().Message();
  buf.resize(r ? r->first : 0);
  co_return buf;
}

obfs::ObfuscatorPtr XPlus() {
  return std::make_shared<obfs::XPlusObfuscator>(Bytes{std::byte{'k'}, std::byte{'e'}});
}

TEST(ObfsUDPConn, XPlusDatagrams) {
  RunSync([]() -> Task0 {
    auto peer = LoopbackSocket();
    auto peerAddr = constant::MakeUDPAddr(PortOf(*peer));
    auto o = XPlus();
    ObfsUDPConn c(LoopbackSocket(), o);
    auto back = constant::MakeUDPAddr(*constant::EndpointOf(c.LocalAddr()));
    // One payload twice: two datagrams 16 bytes longer, different, both decode.
    const Bytes p = Fill(1000);
    for (int i = 0; i < 2; ++i) {
      auto w = co_await c.WriteTo(p, peerAddr);
      EXPECT_EQ(w.value_or(0), p.size());
    }
    Bytes a = co_await Recv(*peer), b = co_await Recv(*peer);
    EXPECT_EQ(a.size(), 1016u);
    EXPECT_EQ(b.size(), 1016u);
    EXPECT_NE(a, b);
    Bytes plain(2000);
    EXPECT_EQ(o->Deobfuscate(a, plain), 1000u);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 1000), p);
    // Writes over 65,519 bytes fail here and send nothing; 65,519 fit the buffer (the
    // kernel's own UDP limit then refuses them on IPv4).
    auto big = co_await c.WriteTo(Fill(65520), peerAddr);
    EXPECT_TRUE(!big && big.error().Is(ErrDatagramTooLarge()));
    auto fits = co_await c.WriteTo(Fill(65519), peerAddr);
    EXPECT_TRUE(fits || !fits.error().Is(ErrDatagramTooLarge()));
    // A 16-byte datagram is dropped; the next good one is read.
    (void)co_await peer->WriteTo(Fill(16), back);
    (void)co_await peer->WriteTo(a, back);
    EXPECT_EQ(co_await Recv(c), p);
    // Through WaitReadFrom too.
    (void)co_await peer->WriteTo(Fill(16), back);
    (void)co_await peer->WriteTo(b, back);
    auto w = co_await c.WaitReadFrom();
    EXPECT_TRUE(w);
    if (w) {
      EXPECT_EQ(Bytes(w->data.begin(), w->data.end()), p);
      w->release();
    }
  }());
}

TEST(VideoCallUDPConn, HeaderAndSequence) {
  RunSync([]() -> Task0 {
    auto peer = LoopbackSocket();
    auto peerAddr = constant::MakeUDPAddr(PortOf(*peer));
    auto c = NewVideoCallUDPConn(LoopbackSocket(), XPlus());
    auto back = constant::MakeUDPAddr(*constant::EndpointOf(c->LocalAddr()));
    const std::uint32_t seq = c->Sequence();
    EXPECT_LT(seq, 65536u);
    const Bytes p = Fill(100);
    (void)co_await c->WriteTo(p, peerAddr);
    (void)co_await c->WriteTo(p, peerAddr);
    for (std::uint32_t want : {seq, seq + 1}) {
      Bytes d = co_await Recv(*peer);
      EXPECT_EQ(d.size(), 13u + 16 + 100);
      const Bytes head = {std::byte{0xA1},       std::byte{0x08},      std::byte(want >> 24),
                          std::byte(want >> 16), std::byte(want >> 8), std::byte(want),
                          std::byte{0x00},       std::byte{0x10},      std::byte{0x11},
                          std::byte{0x18},       std::byte{0x30},      std::byte{0x22},
                          std::byte{0x30}};
      EXPECT_EQ(Bytes(d.begin(), d.begin() + 13), head);
      if (want == seq + 1) {
        // A short datagram reads as zero bytes; a whole one decodes from byte 13.
        (void)co_await peer->WriteTo(Fill(13), back);
        EXPECT_EQ((co_await Recv(*c)).size(), 0u);
        (void)co_await peer->WriteTo(d, back);
        EXPECT_EQ(co_await Recv(*c), p);
      }
    }
    // With XPlus the limit is 65,506 bytes.
    auto big = co_await c->WriteTo(Fill(65507), peerAddr);
    EXPECT_TRUE(!big && big.error().Is(ErrDatagramTooLarge()));
    auto fits = co_await c->WriteTo(Fill(65506), peerAddr);
    EXPECT_TRUE(fits || !fits.error().Is(ErrDatagramTooLarge()));
    // Without an obfuscator nothing is refused here: what fits after the header is sent.
    auto plain = NewVideoCallUDPConn(LoopbackSocket(), nullptr);
    auto w = co_await plain->WriteTo(Fill(65530), peerAddr);
    EXPECT_TRUE(w || !w.error().Is(ErrDatagramTooLarge()));
  }());
}

// Three server ports on loopback; the hopping connection writes, answers come back.
struct HopFixture {
  std::vector<std::unique_ptr<net::UdpConn>> servers;
  std::string ports;
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>();
  HopFixture() {
    for (int i = 0; i < 3; ++i) {
      servers.push_back(LoopbackSocket());
      ports += (i ? "," : "") + std::to_string(PortOf(*servers.back()).port());
    }
  }
  net::UdpConn& Server(std::uint16_t port) {
    for (auto& s : servers)
      if (PortOf(*s).port() == port) return *s;
    throw std::runtime_error("no server");
  }
};

TEST(HopConn, HopsAndLateAnswers) {
  RunSync([]() -> Task0 {
    HopFixture f;
    auto c = co_await ObfsUDPHopClientPacketConn::New("127.0.0.1:1", f.ports, std::chrono::hours(1),
                                                      nullptr, f.dialer);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto& conn = **c;
    std::set<std::uint16_t> dests, locals;
    for (int hop = 0; hop < 12; ++hop) {
      const auto to = conn.CurrentServer();
      dests.insert(to.port());
      const Bytes p = Fill(200, hop);
      (void)co_await conn.WriteTo(p, nullptr);  // the address given is ignored
      auto& srv = f.Server(to.port());
      Bytes buf(2000);
      auto r = co_await srv.ReadFrom(buf);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + r->first), p);
      locals.insert(constant::EndpointOf(r->second)->port());
      // Hop before the server answers: the answer still arrives over the previous socket.
      co_await conn.Hop();
      (void)co_await srv.WriteTo(p, r->second);
      Bytes got(2000);
      auto rr = co_await conn.ReadFrom(got);
      EXPECT_TRUE(rr);
      if (!rr) co_return;
      EXPECT_EQ(Bytes(got.begin(), got.begin() + rr->first), p);
      EXPECT_EQ(rr->second->Network(), "udp-hop");
      EXPECT_EQ(rr->second->String(), "127.0.0.1:1");
    }
    EXPECT_EQ(locals.size(), 12u);  // a new local socket per hop
    EXPECT_GT(dests.size(), 1u);    // the port is drawn afresh (three ports, twelve draws)
    // A hop that cannot open a socket keeps the current one.
    const auto before = conn.LocalAddr()->String();
    f.dialer->failListen = true;
    co_await conn.Hop();
    EXPECT_EQ(conn.LocalAddr()->String(), before);
    // Buffers: remembered and applied; the raw socket is reachable.
    EXPECT_TRUE(conn.SetReadBuffer(1 << 20));
    EXPECT_TRUE(conn.NativeHandle());
    // After closing: reads and writes fail closed; a second close is nil.
    EXPECT_TRUE(conn.CloseResult());
    Bytes buf(10);
    auto r = co_await conn.ReadFrom(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrNetClosing()));
    auto w = co_await conn.WriteTo(buf, nullptr);
    EXPECT_TRUE(!w && w.error().Is(ErrNetClosing()));
    EXPECT_TRUE(conn.CloseResult());
    co_await conn.WaitTasks();  // the hop task and every receive task end
  }());
}

TEST(HopConn, CreationErrorsAndInterval) {
  RunSync([]() -> Task0 {
    HopFixture f;
    auto bad = co_await ObfsUDPHopClientPacketConn::New("127.0.0.1:1", "1000-",
                                                        std::chrono::seconds(1), nullptr, f.dialer);
    EXPECT_EQ(bad ? "" : bad.error().Message(), "invalid port range");
    auto unresolved = co_await ObfsUDPHopClientPacketConn::New(
        "nowhere:1", f.ports, std::chrono::seconds(1), nullptr, f.dialer);
    EXPECT_FALSE(unresolved);
    f.dialer->failListen = true;
    auto noSock = co_await ObfsUDPHopClientPacketConn::New(
        "127.0.0.1:1", f.ports, std::chrono::seconds(1), nullptr, f.dialer);
    EXPECT_EQ(noSock ? "" : noSock.error().Message(), "listen refused");
    f.dialer->failListen = false;
    // A zero interval hops every 10 s.
    auto c = co_await ObfsUDPHopClientPacketConn::New("127.0.0.1:1", f.ports,
                                                      std::chrono::seconds(0), XPlus(), f.dialer);
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ((*c)->HopInterval(), std::chrono::seconds(10));
      (*c)->Close();
      co_await (*c)->WaitTasks();
    }
  }());
}

}  // namespace
}  // namespace veyra::transport::hysteria::udp
