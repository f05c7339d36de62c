/*
 * Tests the Hysteria2 server in two parts. The first calls NewServiceConfig alone, with a null
 * handler and no sockets, to check error texts and derived settings. The second starts real
 * servers on loopback ports and dials them with the engine's own Hysteria2 outbound; a fake tunnel
 * echoes the traffic and records the metadata it was given. RunSync drives the client coroutines
 * from the test thread, while UDP answers run on the default executor, so the recorded UDP
 * metadata sits behind a mutex.
 */
#include "engine/listener/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/adapter/outbound/hysteria2.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/http/test_support.h"

namespace veyra::listener::hysteria2 {
namespace {

// Port 0 lets the system choose a free port, so tests do not collide; PortOf reads it back. With
// no certificate set, the server uses a self-signed pair.
config::Hysteria2Server Cfg() {
  config::Hysteria2Server c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = {{"alice", "pa"}, {"bob", "pb"}};
  return c;
}

TEST(Hysteria2Server, StartErrors) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to this plain function pointer, which
    // also fixes the type of their auto parameter.
    void (*edit)(config::Hysteria2Server&);
    const char* error;  // prefix
  } cases[] = {
      {"salamander without password", [](auto& c) { c.Obfs = "salamander"; },
       "missing obfs password"},
      {"other obfs", [](auto& c) { c.Obfs = "xor", c.ObfsPassword = "k"; },
       "unknown obfs type: xor"},
      {"ftp masquerade", [](auto& c) { c.Masquerade = "ftp://x"; },
       "unknown masquerade URL scheme: ftp"},
      {"unparsable masquerade", [](auto& c) { c.Masquerade = "http://[::1"; },
       "parse masquerade URL: "},
      {"a key without its certificate", [](auto& c) { c.PrivateKey = "/nonexistent/key.pem"; },
       "parse certificate failed, maybe format error:"},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg();
    c.edit(cfg);
    auto s = NewServiceConfig(cfg, nullptr);
    ASSERT_FALSE(s) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text. A prefix is enough because some messages end in details from a
    // parser.
    EXPECT_EQ(s.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << s.error().Message();
  }
}

TEST(Hysteria2Server, SettingsFromTheRecord) {
  auto s = NewServiceConfig(Cfg(), nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(s->UdpMTU, 1197);
  EXPECT_TRUE(s->SalamanderPassword.empty());
  EXPECT_FALSE(s->Masquerade);  // none: 404
  EXPECT_TRUE(s->Certificate);  // a self-signed pair
  EXPECT_EQ(s->Users, (std::map<std::string, std::string>{{"pa", "alice"}, {"pb", "bob"}}));
  EXPECT_EQ(s->SendBPS, 0u);

  auto cfg = Cfg();
  // Obfs is still empty here, so this password must not reach the settings.
  cfg.ObfsPassword = "ignored without obfs";
  cfg.ALPN = {"h3", "h3-29"};
  cfg.Up = "100";
  cfg.Down = "not a rate";
  cfg.UdpMTU = 1300;
  cfg.IgnoreClientBandwidth = true;
  cfg.Masquerade = "file:///var/www";
  cfg.MaxStreamReceiveWindow = 4 << 20;
  // Both names map to the same password, and the table is keyed by password, so one entry is left.
  cfg.Users = {{"alice", "same"}, {"bob", "same"}};
  auto t = NewServiceConfig(cfg, nullptr);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->SalamanderPassword.empty());
  EXPECT_EQ(t->ALPN, cfg.ALPN);
  // 100 Mbit/s is 100000000 bits, divided by 8 gives 12500000 bytes per second.
  EXPECT_EQ(t->SendBPS, 12500000u);
  EXPECT_EQ(t->ReceiveBPS, 0u);  // no server limit
  EXPECT_EQ(t->UdpMTU, 1300);
  EXPECT_TRUE(t->IgnoreClientBandwidth);
  EXPECT_TRUE(t->Masquerade);
  EXPECT_EQ(t->QUIC.MaxStreamReceiveWindow, 4u << 20);
  EXPECT_EQ(t->Users.size(), 1u);  // one entry per distinct password

  cfg.Obfs = "salamander";
  cfg.ObfsPassword = "k";
  EXPECT_EQ(NewServiceConfig(cfg, nullptr)->SalamanderPassword, "k");
}

}  // namespace
}  // namespace veyra::listener::hysteria2

namespace veyra::listener::hysteria2 {
namespace {

namespace ob = adapter::outbound;
using constant::Task;

// Streams are echoed (FakeTunnel); datagrams are echoed back from their destination.
class EchoTunnel : public listener::testing::FakeTunnel {
 public:
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lock(mu_);
      // Copies the metadata before m is moved into the answer task. The lock is released before
      // the spawn, so the task never starts under it.
      udp_.push_back(*m);
    }
    runtime::Spawn(runtime::DefaultExecutor(), Answer(std::move(p), std::move(m)), "echo");
  }
  std::vector<constant::Metadata> UDP() {
    std::lock_guard lock(mu_);
    return udp_;
  }

 private:
  // Static, with its arguments by value: the coroutine frame owns the packet and metadata and does
  // not depend on the tunnel object staying alive.
  static Task<void> Answer(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    // The payload is copied into the frame so that the bytes stay valid across the await. The
    // packet is dropped only after the reply is written, since WriteBack is called on it. The
    // address passed is the packet's own destination, so the client sees the answer come from
    // where it sent.
    std::vector<std::byte> data(p->Data().begin(), p->Data().end());
    (void)co_await p->WriteBack(data, constant::MakeUDPAddr(m->AddrPort()));
    p->Drop();
  }
  std::mutex mu_;
  std::vector<constant::Metadata> udp_;
};

std::shared_ptr<ob::Hysteria2> Outbound(std::uint16_t port, std::string obfs = "") {
  ob::Hysteria2Option o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "pa";
  o.SkipCertVerify = true;
  if (!obfs.empty()) {
    o.Obfs = "salamander";
    o.ObfsPassword = obfs;
  }
  return *ob::NewHysteria2(o);
}

std::uint16_t PortOf(const constant::MultiAddrListener& l) {
  // Reads the first address only; a server with several sockets needs its AddrList walked instead.
  return l.AddrList().at(0)->AddrPort()->port();
}

Task<Result<std::string>> EchoTCP(std::shared_ptr<ob::Hysteria2> a, std::string host) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstPort = 80;
  auto c = co_await a->DialContext(context::Context::Background(), m, {});
  if (!c) co_return Unexpected(c.error());
  // A named local, because the write works on a view of its bytes and the string must live until
  // the await ends.
  const std::string msg = "hi " + host;
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(msg))); !w)
    co_return Unexpected(w.error());
  std::byte buf[256];
  // One read is taken as the whole echo; the message is far shorter than the 256 byte buffer.
  auto n = co_await (*c)->Read(buf);
  if (!n) co_return Unexpected(n.error());
  (*c)->Close();
  co_return std::string(reinterpret_cast<const char*>(buf), *n);
}

Task<Result<std::string>> EchoUDP(std::shared_ptr<ob::Hysteria2> a) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *netip::Addr::Parse("10.9.8.7");
  m->DstPort = 53;
  auto pc = co_await a->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  const std::string ping(2500, 'p');  // two fragments
  if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(ping)),
                                       constant::MakeUDPAddr(m->AddrPort()));
      !w)
    co_return Unexpected(w.error());
  // Larger than the 2500 byte ping, so the reassembled datagram fits in one read.
  std::byte buf[4096];
  auto r = co_await (*pc)->ReadFrom(buf);
  if (!r) co_return Unexpected(r.error());
  (*pc)->Close();
  // Payload and sender are joined, so one comparison checks both the content and the address the
  // reply came from.
  co_return std::string(reinterpret_cast<const char*>(buf), r->first) + "@" + r->second->String();
}

TEST(Hysteria2Server, EngineToEngineWithAndWithoutSalamander) {
  for (const char* obfs : {"", "k"}) {
    // Declared before the server, which holds a pointer to it, so it is destroyed after the
    // server.
    EchoTunnel tunnel;
    auto cfg = Cfg();
    if (*obfs) {
      cfg.Obfs = "salamander";
      cfg.ObfsPassword = obfs;
    }
    auto s = New(cfg, &tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto a = Outbound(PortOf(**s), obfs);
    auto got = runtime::RunSync(EchoTCP(a, "echo.test"));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "hi echo.test");
    auto seen = tunnel.WaitTCP(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].InUser, "alice");
    EXPECT_EQ(seen[0].Type, constant::Type::HYSTERIA2);
    EXPECT_EQ(seen[0].InName, "DEFAULT-HYSTERIA2");
    EXPECT_EQ(seen[0].Host, "echo.test");
    // Uses the same outbound as the TCP echo, so streams and datagrams are tested on one client.
    auto udp = runtime::RunSync(EchoUDP(a));
    ASSERT_TRUE(udp) << udp.error().Message();
    EXPECT_EQ(*udp, std::string(2500, 'p') + "@10.9.8.7:53");
    EXPECT_EQ(tunnel.UDP().at(0).InUser, "alice");
    // The close routine: later dials fail with its error.
    a->Client()->Close(Error::New("proxy removed"));
    auto after = runtime::RunSync(EchoTCP(a, "echo.test"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Message(), "proxy removed");
    (void)(*s)->Close();
  }
}

TEST(Hysteria2Server, OneServicePerListenAddress) {
  listener::testing::FakeTunnel tunnel;
  auto cfg = Cfg();
  cfg.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto s = New(cfg, &tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  auto addrs = (*s)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  // Both entries ask for port 0 on the same host, so differing strings prove two separate sockets.
  EXPECT_NE(addrs[0]->String(), addrs[1]->String());
  // Both serve, with one user table.
  for (const auto& addr : addrs) {
    auto got = runtime::RunSync(EchoTCP(Outbound(addr->AddrPort()->port()), "x.test"));
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
  }
  EXPECT_TRUE((*s)->Close());
  // A socket that cannot be opened fails the start.
  cfg.Listen = "127.0.0.1:0,256.0.0.1:0";
  // The first address is valid and is already being served when the second, with 256 as an octet,
  // fails. This covers giving up a half-started listener.
  EXPECT_FALSE(New(cfg, &tunnel, {}));
}

}  // namespace
}  // namespace veyra::listener::hysteria2
