// The multiplex wrapper on the engine's "ss" outbound against the engine's Shadowsocks server:
// curl through a local SOCKS listener to nginx, UDP to dnsmasq, and TCP brutal on a kernel
// without its module. A counting forwarder in front of the server counts the connections.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "engine/adapter/outbound/mux.h"
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/dnsmsg/msg.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/shadowsocks/shadowsocks.h"
#include "engine/listener/tunnel/test_support.h"
#include "engine/log/log.h"
#include "tests/support/ci.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/forwarder.h"
#include "tests/support/nginx.h"
#include "tests/support/outbound_tunnel.h"

namespace veyra {
namespace {

namespace out = adapter::outbound;
namespace vt = veyra::testing;
namespace config = listener::config;

std::string Loop(std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

// Returns what the command wrote to standard output. The exit status is dropped and a failed popen
// gives an empty string, so callers judge success by the text alone; standard error is included
// only if the command redirects it.
std::string Shell(const std::string& cmd) {
  std::string res;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) res.append(buf, n);
    ::pclose(f);
  }
  return res;
}

// Collects the engine's log text while the object lives. The sink captures `this`, so the
// destructor takes it out again before the buffer goes away, and the mutex lets Count and All read
// while lines are still being appended.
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
    // Counts occurrences, not lines. The search resumes one character after each hit, so
    // overlapping matches count too: "aa" is found twice in "aaa".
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

// The engine's server behind a counting forwarder, and the wrapped outbound towards it.
struct Rig {
  // The server is given a pointer to this tunnel. Members are destroyed in reverse order, so
  // declaring it before `server` keeps it alive until the server is gone.
  listener::testing::ForwardTunnel tunnel;
  std::uint16_t port = vt::FreeUdpTcpPort();
  listener::shadowsocks::ServerPtr server;
  std::unique_ptr<vt::Forwarder> fwd;

  Rig() { tunnel.direct = true; }
  // Must succeed before Outbound is called, because `fwd` is null until then. A failure is
  // recorded here and reported as false, so the caller's ASSERT can end the test.
  bool Start(config::MuxOption mux = {}) {
    config::ShadowsocksServer r;
    r.Enable = true;
    r.Listen = Loop(port);
    r.Cipher = "aes-128-gcm";
    r.Password = "pw";
    r.Udp = true;
    r.MuxOption = mux;
    auto l = listener::shadowsocks::New(r, &tunnel, {});
    if (!l) {
      ADD_FAILURE() << l.error().Message();
      return false;
    }
    server = std::move(*l);
    fwd = std::make_unique<vt::Forwarder>(port);
    return true;
  }
  std::shared_ptr<constant::ProxyAdapter> Outbound(out::SingMuxOption mux) {
    out::ShadowSocksOption o;
    o.Name = "ss-mux";
    o.Server = "127.0.0.1";
    // Dials the forwarder, not the server's own port; a connection made straight to `port` would
    // not be counted. Cipher and password have to match those in Start.
    o.Port = fwd->Port();
    o.Cipher = "aes-128-gcm";
    o.Password = "pw";
    o.UDP = true;
    auto ss = out::NewShadowSocks(o);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(ss) << ss.error().Message();
    if (!ss) return nullptr;
    // `mux` is a by-value copy, so the caller sets only the protocol and brutal options and its
    // own object stays unchanged.
    mux.Enabled = true;
    auto w = out::NewSingMux(mux, *ss, ss->get());
    EXPECT_TRUE(w) << w.error().Message();
    return w ? *w : nullptr;
  }
};

// 50 parallel curls through a local SOCKS listener share at most 7 connections (8 streams on
// each before another opens), each protocol.
TEST(MuxInterop, ParallelCurlsShareFewConnections) {
  if (::access("/usr/bin/curl", X_OK) != 0) PEER_UNAVAILABLE("curl is not installed");
  vt::Nginx nginx;
  std::string body(256 << 10, '\0');
  // Fills the file with varied bytes: i = 1 gives 2654435761 >> 13 = 324027, whose low byte is
  // 0xBB. Only the length is checked later, as curl discards the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char((i * 2654435761u) >> 13);
  nginx.Write("www/file", body);
  auto web = vt::FreePort();
  std::string why;
  if (!nginx.Start("server { listen " + Loop(web) + "; root $DIR/www; }", {{"127.0.0.1", web}},
                   why))
    PEER_UNAVAILABLE(why);
  for (const char* proto : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(proto);
    // A new rig for each protocol gives each round its own server, forwarder and connection count.
    Rig rig;
    ASSERT_TRUE(rig.Start());
    out::SingMuxOption mux;
    mux.Protocol = proto;
    auto ob = rig.Outbound(mux);
    ASSERT_TRUE(ob);
    vt::OutboundTunnel t(ob);
    auto socks = vt::LocalSocks(&t);
    ASSERT_TRUE(socks);
    std::string cmd =
        "curl -sS --no-progress-meter -Z --parallel-max 50 --socks5-hostname " + socks->Address();
    // curl pairs one -o with one URL, so the option is repeated for each of them. The doubled
    // backslash leaves a literal \n for curl to turn into a line end.
    for (int i = 0; i < 50; ++i)
      cmd += " -o /dev/null -w '%{http_code} %{size_download}\\n' http://127.0.0.1:" +
             std::to_string(web) + "/file";
    std::string res = Shell(cmd + " 2>&1");
    // Here "200 262144\n", since 256 << 10 is 262144. Matching status and size together keeps a
    // truncated download from counting as good.
    const std::string ok = "200 " + std::to_string(body.size()) + "\n";
    int good = 0;
    for (auto i = res.find(ok); i != std::string::npos; i = res.find(ok, i + 1)) ++good;
    EXPECT_EQ(good, 50) << res;
    // At least one connection shows that the traffic really passed the forwarder. The upper bound
    // is 50 streams at 8 per connection, 6.25 rounded up to 7.
    EXPECT_GE(rig.fwd->accepted.load(), 1);
    EXPECT_LE(rig.fwd->accepted.load(), 7);
  }
}

// UDP rides a stream of the same connections: a DNS query to dnsmasq and its answer.
TEST(MuxInterop, DnsThroughTheWrappedOutbound) {
  vt::Dnsmasq dns;
  if (!dns.Start()) PEER_UNAVAILABLE(dns.Why());
  Rig rig;
  ASSERT_TRUE(rig.Start());
  out::SingMuxOption mux;
  mux.Protocol = "smux";
  auto ob = rig.Outbound(mux);
  ASSERT_TRUE(ob);
  // The outbound and port are passed as parameters, not captured: a coroutine keeps its parameters
  // in its own frame, while captures stay in the lambda object. Errors come back as prefixed text,
  // which the assertions then print.
  auto ans = runtime::RunSync([](std::shared_ptr<constant::ProxyAdapter> ob,
                                 std::uint16_t port) -> constant::Task<std::string> {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
    m->DstPort = port;
    auto pc = co_await ob->ListenPacketContext(context::Context::Background(), m, {});
    if (!pc) co_return "listen: " + pc.error().Message();
    auto q = *dnsmsg::Msg::NewQuery("example.test", dnsmsg::kTypeA).Pack();
    auto to = constant::MakeUDPAddr(netip::AddrPort(m->DstIP, port));
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), to); !w)
      co_return "write: " + w.error().Message();
    (*pc)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(5));
    std::byte buf[2048];
    // The deadline set above limits this wait to five seconds, so a lost datagram ends in a "read:
    // " result instead of a hang.
    auto r = co_await (*pc)->ReadFrom(buf);
    (*pc)->Close();
    if (!r) co_return "read: " + r.error().Message();
    co_return std::string(reinterpret_cast<char*>(buf), r->first);
  }(ob, dns.Port()));
  // A DNS header alone is 12 bytes, so a real answer has to be longer. The next check looks for
  // the raw address octets of the A record.
  ASSERT_GT(ans.size(), 12u) << ans;
  EXPECT_NE(ans.find(std::string("\x0a\x01\x02\x03", 4)), std::string::npos);  // 10.1.2.3
  EXPECT_EQ(rig.fwd->accepted.load(), 1);
}

// Brutal on both sides where the kernel has no such controller: each side warns once, the
// traffic flows over the one connection brutal allows.
TEST(MuxInterop, BrutalWithoutTheKernelModule) {
  // With no match `grep -c` still prints "0" and a line end, the one output that lets the test
  // run. If the file can't be read nothing is printed, and the test is skipped as well.
  if (Shell("grep -c brutal /proc/sys/net/ipv4/tcp_available_congestion_control") != "0\n")
    GTEST_SKIP() << "this kernel has the brutal controller";
  if (::access("/usr/bin/curl", X_OK) != 0) PEER_UNAVAILABLE("curl is not installed");
  vt::Nginx nginx;
  nginx.Write("www/file", std::string(100000, 'b'));
  auto web = vt::FreePort();
  std::string why;
  if (!nginx.Start("server { listen " + Loop(web) + "; root $DIR/www; }", {{"127.0.0.1", web}},
                   why))
    PEER_UNAVAILABLE(why);
  // Created before the rig so that it catches warnings from the start, and destroyed after it, so
  // the sink is still valid while the server shuts down.
  LogLines logs;
  Rig rig;
  config::MuxOption server;
  server.Brutal.Enabled = true;
  server.Brutal.Up = "100 Mbps";
  server.Brutal.Down = "100 Mbps";
  ASSERT_TRUE(rig.Start(server));
  out::SingMuxOption mux;
  mux.Protocol = "yamux";
  mux.BrutalOpts.Enabled = true;
  mux.BrutalOpts.Up = "50 Mbps";
  mux.BrutalOpts.Down = "200 Mbps";
  auto ob = rig.Outbound(mux);
  ASSERT_TRUE(ob);
  vt::OutboundTunnel t(ob);
  auto socks = vt::LocalSocks(&t);
  ASSERT_TRUE(socks);
  std::string cmd = "curl -s --no-progress-meter -Z --socks5-hostname " + socks->Address();
  for (int i = 0; i < 10; ++i)
    cmd += " -o /dev/null -w '%{http_code}\\n' http://127.0.0.1:" + std::to_string(web) + "/file";
  // The transfers run in parallel and may finish in any order, but their lines are identical, so
  // the whole output can be compared exactly. One failed transfer changes the text.
  EXPECT_EQ(Shell(cmd), [] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "200\n";
    return s;
  }());
  EXPECT_EQ(rig.fwd->accepted.load(), 1);
  // The client's socket and the server's: one warning each.
  EXPECT_EQ(logs.Count("TCP brutal is not available"), 2) << logs.All();
}

}  // namespace
}  // namespace veyra
