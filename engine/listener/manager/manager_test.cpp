#include "engine/listener/manager/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/tuic.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/tunnel/test_support.h"
#include "engine/log/log.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/shadowsocks/method/method.h"
#include "engine/transport/socks5/test_stream.h"
#include "tests/support/dnsmasq.h"

namespace veyra::listener {
namespace {

using testing::Client;
using testing::ForwardTunnel;

class LogLines {
 public:
  LogLines() {
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_ += l;
    });
  }
  ~LogLines() { log::SetOutput(nullptr); }
  int Count(const std::string& s) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto i = lines_.find(s); i != std::string::npos; i = lines_.find(s, i + 1)) ++n;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

// Binds 127.0.0.1:port (TCP or UDP) for the test's life; -1 when it cannot.
int Hold(std::uint16_t port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Free(std::uint16_t port) {
  int fd = Hold(port, SOCK_STREAM);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string RunCmd(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    veyra::adapter::inbound::SetAllowedIPs(
        {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
  }
  void TearDown() override {
    PatchInboundListeners({}, &tunnel_, true);
    veyra::adapter::inbound::SetAllowedIPs({});
    StopListener();
    PatchTunnel({}, &tunnel_);
    SetAllowLan(false);
    SetBindAddress("*");
  }
  ForwardTunnel tunnel_;
};

TEST(ManagerAddrTest, GenAddrAndPortIsZero) {
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(GenAddr("*", 7890, true), ":7890");
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  EXPECT_EQ(GenAddr("[::1]", 7890, true), "[::1]:7890");
  for (auto [addr, zero] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1:0", true},
                                                                     {"127.0.0.1:", true},
                                                                     {"::1:7890", true},
                                                                     {"nohostport", true},
                                                                     {":7890", false},
                                                                     {"[::1]:7890", false}})
    EXPECT_EQ(PortIsZero(addr), zero) << addr;
  EXPECT_EQ(Ports{}.JSON(),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,)"
            R"("ss-config":"","vmess-config":""})");
}

TEST_F(ManagerTest, MixedKeptOnSamePortClosedOnZero) {
  LogLines logs;
  auto p = veyra::testing::FreeUdpTcpPort();
  ReCreateMixed(p, &tunnel_);
  auto line = "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(logs.Count(line), 1) << logs.All();
  EXPECT_EQ(GetPorts().MixedPort, p);

  // A SOCKS5 stream through the slot; the fake core echoes it.
  Client c("127.0.0.1:" + std::to_string(p));
  c.Send(std::string("\x05\x01\x00", 3));
  EXPECT_EQ(c.Read(2), std::string("\x05\x00", 2));
  c.Send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
  EXPECT_EQ(c.Read(10).size(), 10u);
  c.Send("one");
  EXPECT_EQ(c.Read(3), "one");

  ReCreateMixed(p, &tunnel_);  // unchanged: kept, and the stream goes on
  EXPECT_EQ(logs.Count(line), 1);
  c.Send("two");
  EXPECT_EQ(c.Read(3), "two");
  EXPECT_EQ(tunnel_.WaitTCP(1).at(0).InName, "DEFAULT-MIXED");

  ReCreateMixed(0, &tunnel_);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_TRUE(Free(p));
  c.Send("three");  // handed-over streams are not the slot's to close
  EXPECT_EQ(c.Read(5), "three");
}

TEST_F(ManagerTest, FailedStartsLogOnceAndLeaveThePortFree) {
  LogLines logs;
  auto p = veyra::testing::FreeUdpTcpPort();
  int held = Hold(p, SOCK_STREAM);
  ASSERT_GE(held, 0);
  ReCreateHTTP(p, &tunnel_);
  EXPECT_EQ(logs.Count("Start HTTP server error: "), 1) << logs.All();
  EXPECT_EQ(GetPorts().Port, 0);
  ::close(held);

  // SOCKS with only its UDP side taken: the TCP side it opened is closed again.
  auto q = veyra::testing::FreeUdpTcpPort();
  int heldUdp = Hold(q, SOCK_DGRAM);
  ASSERT_GE(heldUdp, 0);
  ReCreateSocks(q, &tunnel_);
  EXPECT_EQ(logs.Count("Start SOCKS server error: "), 1) << logs.All();
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_TRUE(Free(q));
  ::close(heldUdp);
  ReCreateSocks(q, &tunnel_);
  EXPECT_EQ(GetPorts().SocksPort, q);
  EXPECT_EQ(logs.Count("SOCKS proxy listening at: 127.0.0.1:" + std::to_string(q)), 1);
}

TEST_F(ManagerTest, TunnelForwardsDnsOverUdpAndTcp) {
  veyra::testing::Dnsmasq dns({"/t.test/10.1.2.3"});
  VEYRA_REQUIRE_DNSMASQ(dns);
  tunnel_.redirect =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), dns.Port());
  LogLines logs;
  auto f = veyra::testing::FreeUdpTcpPort();
  auto fa = "127.0.0.1:" + std::to_string(f);
  auto d = "127.0.0.1:" + std::to_string(dns.Port());
  config::Tunnel entry{{"tcp", "udp"}, fa, d, ""};
  PatchTunnel({entry}, &tunnel_);
  EXPECT_EQ(logs.Count("Tunnel(tcp/" + d + ") proxy  listening at: " + fa), 1) << logs.All();
  EXPECT_EQ(logs.Count("Tunnel(udp/" + d + ") proxy  listening at: " + fa), 1) << logs.All();
  auto dig = "dig @127.0.0.1 -p " + std::to_string(f) + " t.test +short +time=5 +tries=1";
  EXPECT_EQ(RunCmd(dig), "10.1.2.3\n");
  EXPECT_EQ(RunCmd(dig + " +tcp"), "10.1.2.3\n");

  // Unchanged: kept (no new line); a new target replaces both; a bad one leaves F free.
  PatchTunnel({entry}, &tunnel_);
  EXPECT_EQ(logs.Count("Tunnel(tcp/"), 1);
  PatchTunnel({{{"tcp", "udp"}, fa, "127.0.0.1", ""}}, &tunnel_);
  EXPECT_EQ(logs.Count("Start tunnel 127.0.0.1 error: invalid target address 127.0.0.1"), 2)
      << logs.All();
  EXPECT_TRUE(Free(f));
  int u = Hold(f, SOCK_DGRAM);
  EXPECT_GE(u, 0);
  ::close(u);
  PatchTunnel({entry}, &tunnel_);
  EXPECT_EQ(logs.Count("Tunnel(tcp/" + d + ") proxy  listening at: " + fa), 2) << logs.All();
  EXPECT_EQ(RunCmd(dig), "10.1.2.3\n");
}

}  // namespace
}  // namespace veyra::listener

namespace veyra::listener {
namespace {

std::shared_ptr<constant::InboundListener> Named(const std::string& json) {
  auto l = inbound::ParseListener(nlohmann::ordered_json::parse(json));
  EXPECT_TRUE(l) << l.error().Message();
  return *l;
}

std::string SocksAt(const std::string& name, std::uint16_t p, std::uint16_t q) {
  return R"({"name":")" + name + R"(","type":"socks","listen":"127.0.0.1","port":")" +
         std::to_string(p) + "," + std::to_string(q) + R"("})";
}

bool UdpFree(std::uint16_t port) {
  int fd = Hold(port, SOCK_DGRAM);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST_F(ManagerTest, NamedListenersKeptRestartedAndDropped) {
  LogLines logs;
  auto p = veyra::testing::FreeUdpTcpPort(), q = veyra::testing::FreeUdpTcpPort();
  auto r = veyra::testing::FreeUdpTcpPort();
  PatchInboundListeners({{"a", Named(SocksAt("a", p, q))},
                         {"b", Named(R"({"name":"b","type":"http","listen":"127.0.0.1","port":")" +
                                     std::to_string(r) + R"("})")}},
                        &tunnel_, true);
  auto a = NamedListeners().at("a");
  auto b = NamedListeners().at("b");
  // Four sockets: two TCP, two UDP; only the TCP ones are listed.
  EXPECT_EQ(a->Address(), "127.0.0.1:" + std::to_string(p) + ",127.0.0.1:" + std::to_string(q));
  EXPECT_FALSE(Free(p) || Free(q) || UdpFree(p) || UdpFree(q));
  EXPECT_EQ(logs.Count("SOCKS[a] proxy listening at: " + a->Address()), 1) << logs.All();

  // Same "a", new port for "b": only "b" restarts.
  auto r2 = veyra::testing::FreeUdpTcpPort();
  PatchInboundListeners({{"a", Named(SocksAt("a", p, q))},
                         {"b", Named(R"({"name":"b","type":"http","listen":"127.0.0.1","port":")" +
                                     std::to_string(r2) + R"("})")}},
                        &tunnel_, true);
  EXPECT_EQ(NamedListeners().at("a"), a);
  EXPECT_NE(NamedListeners().at("b"), b);
  EXPECT_TRUE(Free(r));

  // "b" removed: closed; "a" moved onto a taken second port: the first is released again.
  auto taken = veyra::testing::FreeUdpTcpPort();
  int held = Hold(taken, SOCK_STREAM);
  ASSERT_GE(held, 0);
  auto p2 = veyra::testing::FreeUdpTcpPort();
  PatchInboundListeners({{"a", Named(SocksAt("a", p2, taken))}}, &tunnel_, true);
  EXPECT_EQ(logs.Count("Listener a listen err: "), 1) << logs.All();
  EXPECT_TRUE(Free(r2));
  EXPECT_TRUE(Free(p2));
  EXPECT_TRUE(UdpFree(p2));
  EXPECT_TRUE(Free(p) && Free(q));  // the old "a" was closed before the new one started
  EXPECT_TRUE(NamedListeners().empty());
  ::close(held);
}

TEST_F(ManagerTest, ShadowSocksSlotFromUrl) {
  LogLines logs;
  auto p = veyra::testing::FreeUdpTcpPort();
  const std::string addr = "127.0.0.1:" + std::to_string(p);
  const std::string url = "ss://aes-256-gcm:p@" + addr;
  ReCreateShadowSocks(url, &tunnel_);
  EXPECT_EQ(logs.Count("ShadowSocks proxy listening at: " + addr), 2) << logs.All();  // TCP, UDP
  EXPECT_FALSE(Free(p) || UdpFree(p));
  EXPECT_EQ(GetPorts().ShadowSocksConfig, url);
  // An equal record keeps the running server (fed back from GetPorts as well).
  ReCreateShadowSocks(GetPorts().ShadowSocksConfig, &tunnel_);
  EXPECT_EQ(logs.Count("ShadowSocks proxy listening at: "), 2) << logs.All();
  // The connection's record carries the slot's inbound name.
  {
    auto m = *transport::shadowsocks::method::CreateMethod("aes-256-gcm", "p");
    auto s = std::make_unique<transport::testing::ScriptStream>(std::vector<std::byte>{});
    auto* wire = s.get();
    auto c = m->DialEarlyConn(std::move(s), transport::socks5::ParseAddr("example.com:80"));
    std::string hi = "hi";
    ASSERT_TRUE(runtime::RunSync(c->Write(std::as_bytes(std::span(hi)))));
    Client cl(addr);
    cl.Send(std::string(reinterpret_cast<const char*>(wire->written.data()), wire->written.size()));
    auto recs = tunnel_.WaitTCP(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].InName, "DEFAULT-SHADOWSOCKS");
    EXPECT_EQ(recs[0].Host, "example.com");
  }
  // No user information: the method is empty.
  ReCreateShadowSocks("ss://" + addr, &tunnel_);
  EXPECT_EQ(logs.Count("Start ShadowSocks server error: cipher not supported"), 1) << logs.All();
  EXPECT_TRUE(Free(p) && UdpFree(p));
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  // Not a URL: disabled without a line.
  ReCreateShadowSocks(url, &tunnel_);
  const std::string before = logs.All();
  ReCreateShadowSocks("%zz", &tunnel_);
  EXPECT_EQ(logs.All(), before);
  EXPECT_TRUE(Free(p));
  ReCreateShadowSocks(url, &tunnel_);
  StopListener();
  EXPECT_TRUE(Free(p) && UdpFree(p));
}

TEST_F(ManagerTest, NamedShadowSocks) {
  LogLines logs;
  auto p = veyra::testing::FreeUdpTcpPort();
  PatchInboundListeners(
      {{"n", Named(R"({"name":"n","type":"shadowsocks","listen":"127.0.0.1","port":")" +
                   std::to_string(p) + R"(","cipher":"rc4-md5","password":"pw"})")}},
      &tunnel_, true);
  auto n = NamedListeners().at("n");
  const std::string addr = "127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(n->Address(), addr + "," + addr);
  EXPECT_EQ(logs.Count("ShadowSocks[n] proxy listening at: " + n->Address()), 1) << logs.All();
  EXPECT_FALSE(Free(p) || UdpFree(p));
  PatchInboundListeners({}, &tunnel_, true);
  EXPECT_TRUE(Free(p) && UdpFree(p));
}

TEST(ManagerVmessSlot, URLStartsKeepsAndStops) {
  LogLines logs;
  ForwardTunnel tunnel;
  int probe = Hold(0, SOCK_STREAM);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  ::close(probe);
  const std::string url = "vmess://n:11223344-5566-4788-99aa-bbccddeeff00@127.0.0.1:" +
                          std::to_string(port);
  ReCreateVmess(url, &tunnel);
  EXPECT_EQ(logs.Count("Vmess proxy listening at: 127.0.0.1:" + std::to_string(port)), 1)
      << logs.All();
  EXPECT_EQ(GetPorts().VmessConfig, url);
  ReCreateVmess(url, &tunnel);  // the same record keeps the server
  EXPECT_EQ(logs.Count("Vmess proxy listening at"), 1);
  ReCreateVmess("", &tunnel);
  EXPECT_EQ(GetPorts().VmessConfig, "");
}

}  // namespace
}  // namespace veyra::listener

namespace veyra::listener {
namespace {

TEST_F(ManagerTest, TunAndTuicSlotsKeepTheirRecords) {
  LogLines logs;
  config::Tun tun;
  tun.Enable = true;
  tun.Device = "vt0";
  tun.DNSHijack = {"b:53", "a:53"};
  // Fails before any device is made (this test runs in the host's namespace).
  tun.IncludeUIDRange = {"1000"};
  ReCreateTun(tun, &tunnel_);
  EXPECT_EQ(logs.Count("Start TUN listening error: parse include_uid_range: missing ':' in range: "
                       "1000"),
            1)
      << logs.All();
  auto kept = GetTunConf();
  EXPECT_FALSE(kept.Enable);  // a failed start is kept disabled
  EXPECT_EQ(kept.Device, "vt0");
  EXPECT_EQ(kept.DNSHijack, (std::vector<std::string>{"a:53", "b:53"}));  // sorted
  tun.Enable = false;
  ReCreateTun(tun, &tunnel_);  // disabled: nothing to start, nothing logged
  EXPECT_EQ(logs.Count("Start TUN"), 1);

  config::TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:0";
  ReCreateTuic(tuic, &tunnel_);
  EXPECT_EQ(logs.Count("Start Tuic server error: tuic: no users or tokens configured"), 1)
      << logs.All();
  EXPECT_EQ(LastTuicConf(), tuic);  // kept enabled, for the configuration patch
  EXPECT_EQ(GetTuicConf(), config::TuicServer{});  // nothing runs

  // Both records outlive a stop.
  StopListener();
  Cleanup();
  EXPECT_EQ(GetTunConf().Device, "vt0");
  EXPECT_EQ(LastTuicConf(), tuic);
}

// One round of bytes over a stream the tunnel echoes.
constant::Task<Result<std::string>> EchoOnce(constant::Conn& c, std::string msg) {
  if (auto w = co_await c.Write(std::as_bytes(std::span(msg))); !w) co_return Unexpected(w.error());
  std::string got(msg.size(), '\0');
  if (auto r = co_await transport::socks5::ReadFull(c, std::as_writable_bytes(std::span(got))); !r)
    co_return Unexpected(r.error());
  co_return got;
}

// The same record keeps the server and a transfer through it goes on; a changed record
// restarts it and the new server serves.
TEST_F(ManagerTest, TuicSlotKeepsATransferOnTheSameRecord) {
  LogLines logs;
  const auto port = veyra::testing::FreeUdpTcpPort();
  config::TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:" + std::to_string(port);
  tuic.Token = {"t"};
  tuic.AuthenticationTimeout = 1000;
  ReCreateTuic(tuic, &tunnel_);
  ASSERT_EQ(logs.Count("Tuic proxy listening at: 127.0.0.1:" + std::to_string(port)), 1) << logs.All();

  adapter::outbound::TuicOption o;
  o.Name = "t";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.SkipCertVerify = true;
  o.Token = "t";
  auto open = [](adapter::outbound::TuicOption o) -> constant::Task<Result<constant::ConnPtr>> {
    auto ob = adapter::outbound::NewTuic(o);
    if (!ob) co_return Unexpected(ob.error());
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "a.b";
    m->DstPort = 80;
    co_return co_await (*ob)->DialContext(context::Context::Background(), m, {});
  };
  auto c = runtime::RunSync(open(o));
  ASSERT_TRUE(c) << c.error().Message();
  auto got = runtime::RunSync(EchoOnce(**c, "one"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "one");

  ReCreateTuic(tuic, &tunnel_);
  EXPECT_EQ(logs.Count("Tuic proxy listening at: "), 1) << logs.All();
  got = runtime::RunSync(EchoOnce(**c, "two"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "two");

  auto changed = tuic;
  changed.AuthenticationTimeout = 2000;
  ReCreateTuic(changed, &tunnel_);
  EXPECT_EQ(logs.Count("Tuic proxy listening at: 127.0.0.1:" + std::to_string(port)), 2) << logs.All();
  EXPECT_EQ(GetTuicConf(), changed);
  (*c)->Close();
  auto fresh = runtime::RunSync(open(o));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  got = runtime::RunSync(EchoOnce(**fresh, "four"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "four");
  (*fresh)->Close();
  changed.Enable = false;
  ReCreateTuic(changed, &tunnel_);
}

TEST_F(ManagerTest, TuicSlotAndKind) {
  LogLines logs;
  config::TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:0";
  tuic.Token = {"t"};
  tuic.AuthenticationTimeout = 1000;
  ReCreateTuic(tuic, &tunnel_);
  EXPECT_EQ(logs.Count("Tuic proxy listening at: 127.0.0.1:"), 1) << logs.All();
  EXPECT_EQ(GetTuicConf(), tuic);
  ReCreateTuic(tuic, &tunnel_);  // the same record keeps the server
  EXPECT_EQ(logs.Count("Tuic proxy listening at: "), 1) << logs.All();

  // A port in use fails the start; the record is still the last one.
  boost::asio::ip::udp::socket taken(runtime::DefaultExecutor(),
                                     boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto busy = tuic;
  busy.Listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  ReCreateTuic(busy, &tunnel_);
  EXPECT_EQ(logs.Count("Start Tuic server error: "), 1) << logs.All();
  EXPECT_EQ(LastTuicConf(), busy);
  EXPECT_EQ(GetTuicConf(), config::TuicServer{});
  tuic.Enable = false;
  ReCreateTuic(tuic, &tunnel_);

  InboundListeners ls;
  ls["t"] = Named(R"({"name":"t","type":"tuic","listen":"127.0.0.1","port":0,"token":["x"],)"
                  R"("certificate":"","private-key":""})");
  ASSERT_TRUE(ls["t"]);
  PatchInboundListeners(ls, &tunnel_, true);
  EXPECT_EQ(logs.Count("Tuic[t] proxy listening at: 127.0.0.1:"), 1) << logs.All();
  PatchInboundListeners({}, &tunnel_, true);
}

TEST_F(ManagerTest, NamedServerKindsThatCannotStart) {
  LogLines logs;
  InboundListeners ls;
  const std::string tls = R"(,"certificate":"c","private-key":"k")";
  for (auto [type, extra] : std::vector<std::pair<std::string, std::string>>{
           {"vless", R"(,"users":[])"},
           {"trojan", R"(,"users":[])"},
           {"tuic", tls + R"(,"users":{})"},
           {"hysteria2", tls + R"(,"users":{})"},
           {"anytls", tls + R"(,"users":{})"},
           // A start that fails before any device is made (the host's namespace).
           {"tun", R"(,"include-uid-range":["1000"])"}}) {
    ls[type] = Named(R"({"name":")" + type + R"(","type":")" + type + R"(")" + extra + "}");
    ASSERT_TRUE(ls[type]) << type;
  }
  PatchInboundListeners(ls, &tunnel_, true);
  for (auto [name, what] : std::vector<std::pair<std::string, std::string>>{
           {"vless", "disallow using Vless without both certificates/reality config"},
           {"trojan", "disallow using Trojan without both certificates/reality/ss config"},
           {"tuic", "tuic: no users or tokens configured"}})
    EXPECT_EQ(logs.Count("Listener " + name + " listen err: " + what), 1) << logs.All();
  // The AnyTLS and Hysteria2 servers exist: their starts fail on the pair.
  for (const char* name : {"anytls", "hysteria2"})
    EXPECT_NE(logs.All().find("Listener " + std::string(name) +
                              " listen err: parse certificate failed"),
              std::string::npos)
        << logs.All();
  EXPECT_EQ(logs.Count("Listener tun listen err: parse include_uid_range: missing ':' in range: 1000"),
            1)
      << logs.All();
  EXPECT_TRUE(NamedListeners().empty());
}

}  // namespace
}  // namespace veyra::listener
