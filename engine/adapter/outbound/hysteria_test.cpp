/*
 * Tests the Hysteria outbound from its options to its connections. Option cases build an outbound
 * and read back its client settings or the error. The packet wrapper is driven over a stub
 * association, and whole dials run through a fake transport whose fixture server records the
 * requests it gets. Coroutine bodies are run to completion with RunSync, so the checks after them
 * see the final state.
 */
#include "engine/adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/common/utils/base64.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria/core/test_fixture.h"
#include "engine/transport/hysteria/transport/quic_session.h"

namespace veyra::adapter::outbound {
namespace {

namespace hy = transport::hysteria;
using Task0 = constant::Task<void>;

// A valid option that the cases below alter. Both rates are filled in because construction refuses
// a rate of "0", as the first case shows.
HysteriaOption Base() {
  HysteriaOption o;
  o.Name = "hy";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Up = "10 Mbps";
  o.Down = "100 Mbps";
  o.SkipCertVerify = true;
  return o;
}

TEST(HysteriaOutbound, Options) {
  {
    auto o = Base();
    o.Up = "100";
    o.Down = "0";
    o.DownSpeed = 50;  // Speed() runs and fails even so
    auto h = NewHysteria(o);
    // Reads the error only on failure; an unexpected success shows up as an empty string that
    // doesn't match.
    EXPECT_EQ(h ? "" : h.error().Message(), "invaild download speed: 0");
    // Down is still "0" here, so getting the upload message shows that the upload rate is checked
    // first.
    o.Up = "0";
    auto u = NewHysteria(o);
    EXPECT_EQ(u ? "" : u.error().Message(), "invaild upload speed: 0");
  }
  {
    auto o = Base();
    // 10 megabits per second is 10000000 / 8 = 1250000 bytes per second, the SendBPS expected
    // below.
    o.UpSpeed = 10;
    // Despite its name this option ends up in the two stream windows. The connection windows are
    // left unset and get defaults: 67108864 as the maximum, and a tenth of it, cut to 6710886, as
    // the initial value.
    o.ReceiveWindowConn = 1048576;
    o.AuthString = "abc";
    o.Protocol = "udp";
    // Set together with Protocol to show which one wins: the client gets "wechat-video", not
    // "udp".
    o.ObfsProtocol = "wechat-video";
    o.DisableMTUDiscovery = true;
    auto h = NewHysteria(o);
    ASSERT_TRUE(h) << h.error().Message();
    const auto& c = (*h)->ClientSettings();
    EXPECT_EQ(c.SendBPS, 1'250'000u);
    EXPECT_EQ(c.RecvBPS, StringToBps("100 Mbps"));
    EXPECT_EQ(c.QUIC.InitialStreamReceiveWindow, 1048576u);
    EXPECT_EQ(c.QUIC.MaxStreamReceiveWindow, 1048576u);
    EXPECT_EQ(c.QUIC.InitialConnectionReceiveWindow, 6710886u);
    EXPECT_EQ(c.QUIC.MaxConnectionReceiveWindow, 67108864u);
    EXPECT_EQ(c.QUIC.KeepAlivePeriod, std::chrono::seconds(10));
    EXPECT_TRUE(c.QUIC.EnableDatagrams);
    EXPECT_TRUE(hy::transport::MakeConnectionConfig(c.QUIC).disablePathMtuDiscovery);
    // The auth string is used as raw bytes, so "abc" gives three.
    EXPECT_EQ(c.Auth.size(), 3u);
    EXPECT_EQ(c.Protocol, "wechat-video");
    EXPECT_EQ(c.TLS.NextProtos, std::vector<std::string>{"hysteria"});
    EXPECT_EQ(c.TLS.ServerName, "127.0.0.1");
    EXPECT_EQ(c.HopInterval, std::chrono::seconds(10));
    EXPECT_EQ(c.Obfuscator, nullptr);
    EXPECT_EQ((*h)->Addr(), "127.0.0.1:443");
    EXPECT_TRUE((*h)->SupportUDP());
  }
  {
    auto o = Base();
    o.Auth = "!!not base64";
    auto h = NewHysteria(o);
    // Decoding the same text directly gives the expected message, so the test holds that the
    // decoder's error comes back unwrapped without spelling it out.
    auto want = utils::DecodeBase64(o.Auth);
    ASSERT_FALSE(want);
    EXPECT_EQ(h ? "" : h.error().Message(), want.error().Message());
    // "AAEC" is base64 for the bytes 0, 1, 2. Auth takes precedence, so the string set next to it
    // must leave no trace.
    o.Auth = "AAEC";
    o.AuthString = "ignored";
    o.Obfs = "key";
    o.SNI = "example.com";
    o.ALPN = {"h3"};
    // A negative interval falls back to 10 seconds, the same as an unset one.
    o.HopInterval = -5;
    o.Server = "::1";
    auto ok = NewHysteria(o);
    ASSERT_TRUE(ok);
    const auto& c = (*ok)->ClientSettings();
    EXPECT_EQ(c.Auth, (std::vector<std::byte>{std::byte{0}, std::byte{1}, std::byte{2}}));
    EXPECT_NE(dynamic_cast<const hy::obfs::XPlusObfuscator*>(c.Obfuscator.get()), nullptr);
    EXPECT_EQ(c.TLS.ServerName, "example.com");
    EXPECT_EQ(c.TLS.NextProtos, std::vector<std::string>{"h3"});
    EXPECT_EQ(c.HopInterval, std::chrono::seconds(10));
    EXPECT_EQ(c.ServerAddr, "[::1]:443");
    EXPECT_EQ(c.Protocol, "udp");
    EXPECT_FALSE(hy::transport::MakeConnectionConfig(c.QUIC).disablePathMtuDiscovery);
  }
  {
    auto o = Base();
    o.Fingerprint = "not hex";
    EXPECT_FALSE(NewHysteria(o));
  }
}

TEST(HysteriaOutbound, CongestionForTheGrant) {
  // A new sender has an ack rate of 1.0, so its pacing rate equals the rate it was given.
  auto cc = HysteriaCongestion(2'500'000);
  auto* b = dynamic_cast<hy::congestion::BrutalSender*>(cc.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Bps(), 2'500'000);
  EXPECT_EQ(b->PacingRate(), 2'500'000u);
  EXPECT_DOUBLE_EQ(b->AckRate(), 1.0);
}

// A UDP association that holds one 1500-byte message.
class OneMessage final : public hy::core::UDPConn {
 public:
  // Builds the same 1500 bytes on each call, so the two reads in the test below both have a
  // message to take.
  Task<Result<std::pair<std::vector<std::byte>, std::string>>> ReadFrom() override {
    co_return std::pair{std::vector<std::byte>(1500, std::byte{7}), std::string("[::1]:53")};
  }
  Task<Result<void>> WriteTo(std::span<const std::byte>, std::string addr) override {
    last = addr;
    co_return Result<void>();
  }
  Result<void> Close() override { return {}; }
  constant::Addr LocalAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
  std::string last;
};

TEST(HysteriaOutbound, PacketConn) {
  runtime::RunSync([]() -> Task0 {
    auto m = std::make_unique<OneMessage>();
    // Ownership moves into pc on the next line; the raw pointer stays valid as long as pc does and
    // is used to see the address written.
    auto* raw = m.get();
    HyPacketConn pc(std::move(m));
    // Deliberately smaller than the message: ReadFrom fills the 1000 bytes and drops the rest,
    // whereas WaitReadFrom returns all 1500.
    std::vector<std::byte> buf(1000);
    auto r = co_await pc.ReadFrom(buf);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->first, 1000u);
      EXPECT_EQ(r->second->String(), "[::1]:53");
    }
    auto w = co_await pc.WaitReadFrom();
    EXPECT_TRUE(w);
    if (w) EXPECT_EQ(w->data.size(), 1500u);
    auto n = co_await pc.WriteTo(buf, constant::MakeUDPAddr(*netip::AddrPort::Parse("[::1]:5353")));
    EXPECT_EQ(n.value_or(0), 1000u);
    EXPECT_EQ(raw->last, "[::1]:5353");
  }());
}

// Dials one stream and one UDP association, then checks what the server saw and what happens when
// the outbound is released.
TEST(HysteriaOutbound, DialsThroughTheClient) {
  auto srv = std::make_shared<hy::testing::FixtureServer>();
  auto t = std::make_shared<hy::testing::FakeTransport>(srv);
  auto h = NewHysteriaWithTransport(Base(), t);
  ASSERT_TRUE(h);
  // The outbound is passed by value, so the coroutine holds its own reference and gives it up when
  // it ends. That leaves h as the last holder for the reset below.
  runtime::RunSync([](std::shared_ptr<Hysteria> h) -> Task0 {
    auto m = std::make_shared<constant::Metadata>();
    // Only the IP is set, so the server must see its text form as the host.
    m->DstIP = *netip::Addr::Parse("10.1.2.3");
    m->DstPort = 8080;
    auto c = co_await h->DialContext(context::Context::Background(), m, {});
    EXPECT_TRUE(c) << c.error().Message();
    if (c) {
      EXPECT_TRUE(co_await (*c)->Write(hy::testing::B("x")));
      (*c)->Close();
    }
    auto u = co_await h->ListenPacketContext(context::Context::Background(), m, {});
    EXPECT_TRUE(u) << u.error().Message();
    if (u) (*u)->Close();
  }(*h));
  {
    // The recorded requests are read under the server's mutex, and the block releases it before
    // the outbound is reset. They are in dial order: the stream first, then the UDP association.
    std::lock_guard lock(srv->mu);
    ASSERT_EQ(srv->requests.size(), 2u);
    EXPECT_EQ(srv->requests[0].host, "10.1.2.3");
    EXPECT_EQ(srv->requests[0].port, 8080);
    EXPECT_TRUE(srv->requests[1].udp);
    // The hello carries the configured rates.
    EXPECT_EQ(srv->hellos.at(0).sendBPS, StringToBps("10 Mbps"));
  }
  // The close routine runs when the last holder lets go: the connection closes with code 0.
  h->reset();
  // A single entry means that the stream and the association shared one connection.
  ASSERT_EQ(t->conns.size(), 1u);
  EXPECT_TRUE(t->conns[0]->closed);
  EXPECT_EQ(t->conns[0]->closeCode, 0u);
  // "faketcp" fails every dial.
  auto o = Base();
  o.Protocol = "faketcp";
  auto f = NewHysteriaWithTransport(o, t);
  // Creating the outbound must still succeed; the unsupported protocol only surfaces as an error
  // from the dial.
  ASSERT_TRUE(f);
  runtime::RunSync([](std::shared_ptr<Hysteria> f) -> Task0 {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    auto c = co_await f->DialContext(context::Context::Background(), m, {});
    EXPECT_EQ(c ? "" : c.error().Message(), "faketcp is not supported on this platform");
  }(*f));
}

}  // namespace
}  // namespace veyra::adapter::outbound
