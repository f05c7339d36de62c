// The "snell" outbound against the Python Snell server of this folder (run by Debian's
// /usr/bin/python3), itself in front of nginx and a UDP echo: curl through a SOCKS listener on
// the outbound fetches 10 MiB byte-exact in versions 1 to 3, version 2 reuses its connection
// until the pool's 15 s, and version 3 carries UDP.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/snell.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/socks/socks.h"
#include "tests/support/ci.h"
#include "tests/support/echo.h"
#include "tests/support/nginx.h"
#include "tests/support/script_server.h"

// Tests the outbound at two levels. For the curl test a SOCKS listener hands its streams to a
// small tunnel, which dials through the outbound and relays; the reuse and UDP tests call the
// outbound directly and block on its coroutines. Each test starts its own script server, whose
// printed lines show what arrived at the far end, and a peer that cannot start is reported through
// PEER_UNAVAILABLE. The reuse test replaces the pool's clock, so it takes no real waiting.
extern char** environ;

namespace veyra::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using veyra::testing::InCI;

// gtest tears global environments down after the last test, so the runtime shared by all of them
// stops only when none needs it.
class StopRuntime : public ::testing::Environment {
 public:
  void TearDown() override { runtime::Runtime::Default().Stop(); }
};
::testing::Environment* const kStopRuntime = ::testing::AddGlobalTestEnvironment(new StopRuntime);

// Given to both the outbound and the script server, since the two ends must hold the same key.
constexpr const char* kPsk = "interop-psk";

// Every stream handed to it goes through the outbound.
class OutboundTunnel final : public constant::Tunnel {
 public:
  explicit OutboundTunnel(std::shared_ptr<Snell> out) : out_(std::move(out)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    // Read before the move: the order in which call arguments are evaluated is not fixed, so c
    // could already be empty inside the call.
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(out_, std::move(c), std::move(m)), "snell tunnel");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  // Nothing here keeps UDP sessions, so a request for the table ends the process instead of going
  // unnoticed.
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  // Static, with its own shared_ptr, so a connection that is still relaying keeps the outbound
  // alive after the tunnel is gone.
  static constant::Task<void> Serve(std::shared_ptr<Snell> out, constant::StreamPtr c,
                                    constant::MetadataPtr m) {
    auto o = co_await out->DialContext(context::Context::Background(), m, {});
    if (!o) {
      // Closing tells curl at once that the dial failed; otherwise it would wait for its time
      // limit.
      c->Close();
      co_return;
    }
    // Both streams belong to this coroutine's frame and so last as long as the relay that refers
    // to them.
    co_await net::Relay(*c, **o);
  }
  std::shared_ptr<Snell> out_;
};

std::shared_ptr<Snell> Outbound(int version, std::uint16_t port, bool udp = false,
                                component::pool::Clock clock = {}) {
  SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = kPsk;
  o.Version = version;
  o.UDP = udp;
  auto s = NewSnellWithClock(o, std::move(clock));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function with a result. A failed build is recorded and the caller gets null.
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

constant::MetadataPtr Target(std::uint16_t port, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = port;
  return m;
}

struct SnellInterop : ::testing::Test {
  veyra::testing::Nginx nginx;
  std::uint16_t httpPort = veyra::testing::FreePort();
  std::string body;

  // nginx with a 10 MiB file of random bytes and a small page; false (with `why`) when it
  // cannot start.
  bool StartNginx(std::string& why) {
    std::mt19937 rng(46);
    body.resize(10 << 20);
    for (auto& c : body) c = char(rng());
    nginx.Write("www/big.bin", body);
    nginx.Write("www/small.txt", "small page\n");
    // With keepalive_timeout 0 nginx closes each connection after its response, which gives
    // readers an end of stream to wait for.
    return nginx.Start("server { listen 127.0.0.1:" + std::to_string(httpPort) +
                           "; root $DIR/www; keepalive_timeout 0; }",
                       {{"127.0.0.1", httpPort}}, why);
  }
};

TEST_F(SnellInterop, CurlFetchesTenMiBInEveryVersion) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) PEER_UNAVAILABLE("curl is not installed");
  std::string why;
  if (!StartNginx(why)) PEER_UNAVAILABLE(why);
  // The inbound admits loopback clients only when told to.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("127.0.0.0/8")});
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE("version " + std::to_string(version));
    veyra::testing::ScriptServer server(VEYRA_SNELL_SERVER, {kPsk, std::to_string(version)});
    if (server.Port() == 0) PEER_UNAVAILABLE("snell_server.py did not start: " + server.Lines());
    OutboundTunnel tunnel(Outbound(version, server.Port()));
    // The listener keeps a plain pointer to the tunnel. It is declared after the tunnel and so
    // destroyed before it.
    auto l = listener::socks::New("127.0.0.1:0", &tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    std::string file = nginx.Dir().string() + "/got-" + std::to_string(version);
    // The time limit turns a stalled transfer into a failure, and --noproxy '' stops a NO_PROXY
    // setting from sending curl straight to nginx, which would pass without testing anything.
    std::string cmd = "curl -sS --max-time 120 --noproxy '' --socks5-hostname " + (*l)->Address() +
                      " -o " + file + " http://127.0.0.1:" + std::to_string(httpPort) +
                      "/big.bin 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << server.Lines();
    std::ifstream f(file, std::ios::binary);
    std::stringstream got;
    got << f.rdbuf();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 10 MiB of binary
    // data.
    EXPECT_TRUE(got.str() == body) << "got " << got.str().size() << " bytes";
  }
  // The list is set apart from the listener, so it is emptied again for the tests that follow.
  adapter::inbound::SetAllowedIPs({});
}

// One request read to its end: nginx closes after the page, the server ends the request.
constant::Task<Result<std::string>> Fetch(Snell& out, std::uint16_t port, DialOptions opts,
                                          std::string* local) {
  auto c = co_await out.DialContext(context::Context::Background(), Target(port), opts);
  if (!c) co_return Unexpected(c.error());
  // HTTP/1.0 needs no Host header and has the server close after the reply.
  std::string req = "GET /small.txt HTTP/1.0\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w)
    co_return Unexpected(w.error());
  std::string resp;
  std::byte buf[4096];
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      // The end of the stream is the normal end of a reply; another error means that the page may
      // be cut short, so it goes to the caller.
      if (!r.error().Is(ErrEOF())) co_return Unexpected(r.error());
      break;
    }
    resp.append(reinterpret_cast<char*>(buf), *r);
  }
  *local = (*c)->LocalAddr() ? (*c)->LocalAddr()->String() : "";
  (*c)->Close();
  co_return resp;
}

TEST_F(SnellInterop, VersionTwoReusesItsConnectionFor15Seconds) {
  std::string why;
  if (!StartNginx(why)) PEER_UNAVAILABLE(why);
  veyra::testing::ScriptServer server(VEYRA_SNELL_SERVER, {kPsk, "2"});
  if (server.Port() == 0) PEER_UNAVAILABLE("snell_server.py did not start: " + server.Lines());
  // The lambda and the test share this time point, so moving it forward ages the pool without
  // sleeping.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
  auto out = Outbound(2, server.Port(), false, [now] { return *now; });
  std::string a, b, c, d;
  auto fetch = [&](DialOptions opts, std::string* local) {
    auto r = runtime::RunSync(Fetch(*out, httpPort, std::move(opts), local));
    EXPECT_TRUE(r) << r.error().Message() << "\n" << server.Lines();
    EXPECT_TRUE(r && r->find("small page") != std::string::npos);
  };
  // With the first fetch at T, the second comes at T+14 s and finds the connection still usable.
  // The third comes 15.001 s after the second, at T+29.001 s, just past the limit, and has to dial
  // again.
  fetch({}, &a);
  *now += 14s;
  fetch({}, &b);
  EXPECT_EQ(a, b);  // the same TCP connection
  *now += 15001ms;
  fetch({}, &c);
  EXPECT_NE(b, c);
  EXPECT_TRUE(server.WaitLine("accept 2"));
  // Extra dial options (a relay chain's) never go through the pool.
  fetch({[](component::dialer::Options&) {}}, &d);
  // No time has passed since the third fetch, so age cannot explain the new connection; the dial
  // option does.
  EXPECT_NE(c, d);
  EXPECT_TRUE(server.WaitLine("accept 3"));
  // Four fetches make three accepts: the first two share one, the third and fourth have their own.
  // The waits above make sure that the lines have arrived before they are counted.
  EXPECT_EQ(server.Count("accept "), 3u) << server.Lines();
}

TEST_F(SnellInterop, VersionThreeCarriesUDP) {
  veyra::testing::Echo echo;
  veyra::testing::ScriptServer server(VEYRA_SNELL_SERVER, {kPsk, "3"});
  if (server.Port() == 0) PEER_UNAVAILABLE("snell_server.py did not start: " + server.Lines());
  auto out = Outbound(3, server.Port(), true);
  auto echoAddr = constant::MakeUDPAddr(
      netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), veyra::testing::BoundPort(echo.udp)));
  // All values come in as parameters, which are copied into the coroutine's frame; captures would
  // stay in the lambda object instead.
  auto r = runtime::RunSync([](std::shared_ptr<Snell> out, constant::Addr to,
                               std::uint16_t port) -> constant::Task<Result<std::string>> {
    auto pc = co_await out->ListenPacketContext(context::Context::Background(),
                                                Target(port, constant::NetWork::UDP), {});
    if (!pc) co_return Unexpected(pc.error());
    std::string got;
    // Each message waits for its echo before the next is sent, so the order of the replies is
    // fixed.
    for (std::string msg : {"one", "two"}) {
      if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w)
        co_return Unexpected(w.error());
      std::byte buf[64];
      auto rd = co_await (*pc)->ReadFrom(buf);
      if (!rd) co_return Unexpected(rd.error());
      // The sender's address is recorded with each payload, so the comparison below also proves
      // that replies are marked as coming from the echo.
      got +=
          rd->second->String() + " " + std::string(reinterpret_cast<char*>(buf), rd->first) + ";";
    }
    (*pc)->Close();
    co_return got;
  }(out, echoAddr, veyra::testing::BoundPort(echo.udp)));
  ASSERT_TRUE(r) << r.error().Message() << "\n" << server.Lines();
  std::string from = echoAddr->String();
  EXPECT_EQ(*r, from + " one;" + from + " two;");
  EXPECT_TRUE(server.WaitLine("udp-header 010600")) << server.Lines();
}

}  // namespace
}  // namespace veyra::adapter::outbound
