// The QUIC DNS upstreams against real resolvers on loopback. Debian has no DNS-over-QUIC
// server, so DoQ goes to the in-test server on the engine's transport, which relays every
// query to unbound over UDP. DoH over HTTP/3 goes to caddy (another QUIC and HTTP/3
// implementation) reverse-proxying to dnsdist's cleartext DoH in front of unbound; delay relays
// in front of caddy decide the QUIC-versus-TLS race.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <map>
#include <set>

#include "engine/common/runtime/sync.h"
#include "engine/component/ca/ca.h"
#include "engine/dns/doh.h"
#include "engine/dns/doq.h"
#include "engine/dns/test_doq_server.h"
#include "engine/dns/test_peers.h"
#include "engine/dns/test_queries.h"
#include "engine/log/log.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra::dns {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::ParallelQueries;
using testing::Query;
namespace fs = std::filesystem;
using dnsmsg::Msg;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// `command -v` exits 0 when the shell finds the program, so the exit status is the answer and the
// printed path is thrown away.
bool Have(const char* prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

// A port free for both UDP and TCP.
std::uint16_t FreePort() { return veyra::testing::FreeUdpTcpPort(); }

// One UDP exchange with `port` (bounded at 3 s), for the relay.
std::optional<Msg> AskUdp(std::uint16_t port, const Msg& q) {
  // The io_context is never run: the socket needs one to exist, but the calls below are
  // synchronous.
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  auto wire = q.Pack();
  // A query that cannot be packed, a failed receive and an unparsable reply all end as nullopt,
  // which the DoQ test hands on as the server's `answer`.
  if (!wire) return std::nullopt;
  s.send_to(asio::buffer(*wire), {asio::ip::make_address("127.0.0.1"), port});
  timeval tv{3, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Large enough for the biggest UDP payload, so a reply is not cut short; the first n bytes are
  // what gets parsed.
  std::vector<std::uint8_t> buf(65535);
  boost::system::error_code ec;
  udp::endpoint from;
  const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return std::nullopt;
  auto a = Msg::Unpack(std::span(buf.data(), n));
  if (!a) return std::nullopt;
  return *a;
}

// Result i must carry id i + 1, so for 50 queries the ids run from 1 to 50 in the order of the
// vector. This catches answers handed to the wrong query, which the shared address alone would not
// show. The ASSERTs leave this helper and not the calling test, whose later checks still run.
void ExpectAnswered(const std::vector<Result<Msg>>& rs) {
  for (std::size_t i = 0; i < rs.size(); ++i) {
    ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().Message();
    EXPECT_EQ(rs[i]->Id(), i + 1);
    ASSERT_EQ(rs[i]->AnswerIPs().size(), 1u);
    EXPECT_EQ(rs[i]->AnswerIPs()[0].String(), "10.1.1.1");
  }
}

const std::vector<std::string> kZone = {"local-zone: \"test.\" static",
                                        "local-data: \"www.test. 300 IN A 10.1.1.1\""};

// DoQ: the in-test server relays to unbound.
TEST(DoQInterop, QueriesReachUnboundThroughTheInTestServer) {
  testing::Unbound ub(kZone);
  if (!ub.Ok()) PEER_UNAVAILABLE(ub.Why());
  const std::uint16_t ubPort =
      static_cast<std::uint16_t>(std::stoi(ub.Addr().substr(ub.Addr().rfind(':') + 1)));
  // The port is captured by value. AskUdp blocks, so the callback returns once unbound has
  // answered or the exchange has failed.
  testing::DoQServer srv([ubPort](const Msg& q) {
    return testing::DoQServer::Reply{.answer = AskUdp(ubPort, q)};
  });
  ASSERT_TRUE(srv.Ok());
  // The client verifies the server during the QUIC handshake, so the certificate has to be known
  // before the first query.
  ASSERT_TRUE(component::ca::AddCertificate(srv.CertPem()));
  auto c = transform({NameServer{.Net = "quic", .Addr = srv.Addr()}}, nullptr);
  ASSERT_EQ(c.size(), 1u);
  auto r = Query(c[0]);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id(), 0x1234);
  ASSERT_EQ(r->AnswerIPs().size(), 1u);
  EXPECT_EQ(r->AnswerIPs()[0].String(), "10.1.1.1");
  ExpectAnswered(runtime::RunSync(ParallelQueries(c[0], 50)));
  // The first query opened the connection and the 50 parallel ones must share it as further
  // streams.
  EXPECT_EQ(srv.Connections(), 1);
  // 51 is the single query plus the 50 parallel ones. A repeated query would raise the count, and
  // an answer served from a cache would lower it.
  EXPECT_EQ(ub.Queries("www.test.", "A"), 51);
  component::ca::ResetCertificate();
}

// UDP and TCP relays on one port in front of another: each datagram, or each chunk a client
// sends over TCP, leaves `udpDelay` / `tcpDelay` later.
class DelayRelay {
 public:
  // Both sockets are bound, and the TCP one is listening, before the constructor returns, so a
  // client may use Port() at once. They share one number because a DoH URL names a single port for
  // QUIC and TLS alike.
  DelayRelay(std::uint16_t to, std::chrono::milliseconds udpDelay,
             std::chrono::milliseconds tcpDelay)
      : to_(to), udpDelay_(udpDelay), tcpDelay_(tcpDelay), u_(io_), acc_(io_) {
    port_ = FreePort();
    u_.open(udp::v4());
    u_.bind({asio::ip::make_address("127.0.0.1"), port_});
    acc_.open(tcp::v4());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    acc_.bind({asio::ip::make_address("127.0.0.1"), port_});
    acc_.listen();
    // The loops are spawned before the thread starts, since run() returns immediately when it has
    // no work.
    asio::co_spawn(io_, UdpLoop(), asio::detached);
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    // One thread runs all the coroutines, which is why ups_ and the sockets need no lock.
    th_ = std::thread([this] { io_.run(); });
  }
  // The loops always have an operation pending, so run() would not return by itself: stop() has to
  // come before join().
  ~DelayRelay() {
    io_.stop();
    th_.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  asio::awaitable<void> Wait(std::chrono::milliseconds d) {
    // A zero delay returns without touching a timer, so the undelayed side of a race pays nothing
    // extra.
    if (d.count() == 0) co_return;
    asio::steady_timer t(io_, d);
    co_await t.async_wait(kTok);
  }
  asio::awaitable<void> UdpLoop() {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await u_.async_receive_from(asio::buffer(buf), from, kTok);
      if (ec) co_return;
      // Each client endpoint gets its own upstream socket, created at its first datagram. Its
      // separate source port lets Back() know which client a reply belongs to.
      auto& up = ups_[from];
      if (!up) {
        up = std::make_shared<udp::socket>(io_, udp::endpoint(udp::v4(), 0));
        up->connect({asio::ip::make_address("127.0.0.1"), to_});
        asio::co_spawn(io_, Back(up, from), asio::detached);
      }
      // The datagram is copied because the next receive overwrites buf. The wait runs in its own
      // coroutine, so delays do not add up: two datagrams arriving 1 ms apart leave about 1 ms
      // apart, each 200 ms late.
      asio::co_spawn(io_, SendLater(up, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)),
                     asio::detached);
    }
  }
  asio::awaitable<void> SendLater(std::shared_ptr<udp::socket> up, std::vector<std::uint8_t> d) {
    co_await Wait(udpDelay_);
    co_await up->async_send(asio::buffer(d), kTok);
  }
  // Replies go back undelayed, so a round trip through the relay is longer by udpDelay_ once, not
  // twice.
  asio::awaitable<void> Back(std::shared_ptr<udp::socket> up, udp::endpoint client) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto [ec, n] = co_await up->async_receive(asio::buffer(buf), kTok);
      if (ec) co_return;
      co_await u_.async_send_to(asio::buffer(buf.data(), n), client, kTok);
    }
  }
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kTok);
      if (ec) co_return;
      auto in = std::make_shared<tcp::socket>(std::move(s));
      auto out = std::make_shared<tcp::socket>(io_);
      auto [cec] = co_await out->async_connect({asio::ip::make_address("127.0.0.1"), to_}, kTok);
      // When the target refuses, both sockets go out of scope here and the client sees its
      // connection close; the loop goes on accepting.
      if (cec) continue;
      // The two pumps share both sockets, which close when the second pump ends. The delay applies
      // from client to server alone.
      asio::co_spawn(io_, Pump(in, out, tcpDelay_), asio::detached);
      asio::co_spawn(io_, Pump(out, in, std::chrono::milliseconds(0)), asio::detached);
    }
  }
  asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                             std::chrono::milliseconds delay) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTok);
      if (ec) {
        boost::system::error_code ig;
        // Passes the end of one direction on as a half-close, so the other direction can still
        // finish. The error is ignored because the peer may already be gone.
        to->shutdown(tcp::socket::shutdown_send, ig);
        co_return;
      }
      // The wait holds up the next read, so delays do add up here: three chunks sent one after the
      // other at 200 ms take at least 600 ms. A TLS handshake, where the client sends more than
      // once, is slowed more than one delay.
      co_await Wait(delay);
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTok);
      if (wec) co_return;
    }
  }

  std::uint16_t to_, port_ = 0;
  std::chrono::milliseconds udpDelay_, tcpDelay_;
  // Must stay above the sockets: members are built in this order and destroyed in reverse, and the
  // sockets need a living io_context at both ends.
  asio::io_context io_;
  udp::socket u_;
  tcp::acceptor acc_;
  std::map<udp::endpoint, std::shared_ptr<udp::socket>> ups_;
  std::thread th_;
};

// unbound, dnsdist's cleartext DoH in front of it, and caddy serving HTTP/1.1, HTTP/2 and
// HTTP/3 in front of that; caddy's access log records each request.
struct CaddyChain {
  // The process id keeps concurrent runs apart. Chains within one process reuse the path, so the
  // destructor's removal is what gives the next one an empty access log.
  fs::path dir = fs::temp_directory_path() / ("veyra-doq-interop-" + std::to_string(getpid()));
  testing::Unbound ub{kZone};
  testing::TestCertificate cert{"IP:127.0.0.1"};
  std::unique_ptr<veyra::testing::Peer> dnsdist, caddy;
  std::uint16_t dohPort = 0, caddyPort = 0;
  // Empty means the chain is up; the constructor stops at the first failure and leaves the reason
  // here.
  std::string why;

  CaddyChain() {
    fs::create_directories(dir / "home");
    if (!ub.Ok()) {
      why = ub.Why();
      return;
    }
    if (!Have("dnsdist") || !Have("caddy")) {
      why = "dnsdist or caddy is not installed";
      return;
    }
    dohPort = FreePort();
    std::ofstream(dir / "dnsdist.conf")
        << "setLocal(\"127.0.0.1:" << FreePort() << "\")\n"
        << "addDOHLocal(\"127.0.0.1:" << dohPort << "\", nil, nil, \"/dns-query\")\n"
        << "newServer({address=\"" << ub.Addr() << "\", checkName=\"health.test.\"})\n";
    dnsdist = std::make_unique<veyra::testing::Peer>(
        std::vector<std::string>{"dnsdist", "--supervised", "--disable-syslog", "-C",
                                 (dir / "dnsdist.conf").string()},
        dir / "dnsdist.log");
    if (!dnsdist->WaitListening(dohPort)) {
      why = "dnsdist did not start: " + Slurp(dir / "dnsdist.log");
      return;
    }
    caddyPort = FreePort();
    std::ofstream(dir / "cert.pem") << cert.certPem;
    // Turning off the admin endpoint and automatic HTTPS keeps caddy from opening its usual fixed
    // ports. The global log block redirects the default logger, so access.log also receives
    // caddy's other messages, which Access() filters out.
    std::ofstream(dir / "Caddyfile")
        << "{\n  admin off\n  auto_https off\n  servers {\n    protocols h1 h2 h3\n  }\n"
        << "  log {\n    output file " << (dir / "access.log").string() << "\n  }\n}\n"
        << "https://127.0.0.1:" << caddyPort << " {\n  bind 127.0.0.1\n"
        << "  tls " << (cert.dir / "c.pem").string() << " " << (cert.dir / "k.pem").string()
        << "\n  log\n"
        << "  reverse_proxy 127.0.0.1:" << dohPort << "\n}\n";
    // Caddy keeps its state under these paths, so it lands in the directory that the destructor
    // removes.
    const std::string home = (dir / "home").string();
    caddy = std::make_unique<veyra::testing::Peer>(
        std::vector<std::string>{"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home,
                                 "XDG_DATA_HOME=" + home, "caddy", "run", "--config",
                                 (dir / "Caddyfile").string(), "--adapter", "caddyfile"},
        dir / "caddy.log");
    // An open TCP port is not enough: an HTTP/3 query sent before the UDP socket is bound would
    // fail.
    if (!caddy->WaitListening(caddyPort) || !WaitUdp(caddyPort)) {
      why = "caddy did not start: " + Slurp(dir / "caddy.log");
      return;
    }
  }
  ~CaddyChain() {
    // The front proxy stops before its backend, and unbound, a member, goes after this body. The
    // error_code overload keeps a failed removal from throwing out of a destructor.
    caddy.reset();
    dnsdist.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool Ok() const { return why.empty(); }

  static std::string Slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The access log's lines (one JSON object per request, whichever host it named), once it
  // holds at least `n`: caddy writes a line after the response left.
  std::vector<std::string> Access(std::size_t n = 0) const {
    // With n = 0 the first pass returns whatever is there. Otherwise the whole file is read again
    // every 20 ms, and after 5 s the result may hold fewer than n lines, so callers check the
    // size.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::vector<std::string> out;
      std::ifstream f(dir / "access.log");
      for (std::string l; std::getline(f, l);)
        if (l.find("\"logger\":\"http.log.access") != std::string::npos) out.push_back(l);
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a file write has no event
    }
  }
  // Whether a UDP socket is bound to `port` (caddy's HTTP/3 listener comes up after TCP).
  bool WaitUdp(std::uint16_t port) {
    char want[8];
    // The kernel lists addresses as hex ADDRESS:PORT followed by a space, with four uppercase
    // digits for the port: 8443 becomes ":20FB ". The colon and the space keep it from matching
    // part of a longer number.
    std::snprintf(want, sizeof want, ":%04X ", port);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      for (const char* f : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);)
          if (line.find(want) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a peer's bind has no event
    }
    return false;
  }
};

// A field of a caddy access-log line ("proto":"HTTP/3.0", "remote_port":"41234").
std::string Field(const std::string& line, const std::string& name) {
  // The key includes the value's opening quote, so this finds string values and not numbers. The
  // value runs to the next quote, and a missing field gives "".
  const std::string key = "\"" + name + "\":\"";
  auto p = line.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  return line.substr(p, line.find('"', p) - p);
}

// The two H3 switches are used separately: the H3-only test passes h3=true in params with preferH3
// off, the race test passes preferH3 with no params.
std::shared_ptr<dnsOverHTTPS> DoHTo(std::uint16_t port, bool preferH3,
                                    std::map<std::string, std::string> params) {
  return std::make_shared<dnsOverHTTPS>("https://127.0.0.1:" + std::to_string(port) +
                                            "/dns-query",
                                        NewDNSDialer(nullptr, nullptr, "", {}), preferH3, params);
}

TEST(DoH3Interop, H3OnlyThroughCaddyAndDnsdist) {
  CaddyChain chain;
  if (!chain.Ok()) PEER_UNAVAILABLE(chain.why);
  ASSERT_TRUE(component::ca::AddCertificate(chain.cert.certPem));
  auto d = DoHTo(chain.caddyPort, false, {{"h3", "true"}});
  auto r = Query(d);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << CaddyChain::Slurp(chain.dir / "caddy.log");
  EXPECT_EQ(r->Id(), 0x1234);
  ASSERT_EQ(r->AnswerIPs().size(), 1u);
  EXPECT_EQ(r->AnswerIPs()[0].String(), "10.1.1.1");
  ExpectAnswered(runtime::RunSync(ParallelQueries(d, 50)));
  // Waits for 1 + 50 lines; the exact count checked next also shows that no request was sent
  // twice.
  auto access = chain.Access(51);
  ASSERT_EQ(access.size(), 51u);
  std::set<std::string> ports;
  for (const auto& l : access) {
    EXPECT_EQ(Field(l, "proto"), "HTTP/3.0") << l;  // so no TCP connection served any
    // Caddy logs the request headers, so a User-Agent sent by the client would show up in the
    // line.
    EXPECT_EQ(l.find("User-Agent"), std::string::npos) << l;
    ports.insert(Field(l, "remote_port"));
  }
  EXPECT_EQ(ports.size(), 1u);  // one QUIC connection
  EXPECT_EQ(chain.ub.Queries("www.test.", "A"), 51);
  component::ca::ResetCertificate();
}

TEST(DoH3Interop, RaceDecidedByDelayedUdpOrTcp) {
  CaddyChain chain;
  if (!chain.Ok()) PEER_UNAVAILABLE(chain.why);
  ASSERT_TRUE(component::ca::AddCertificate(chain.cert.certPem));
  using std::chrono::milliseconds;
  // `log` is the message the client must write about its choice, and `proto` is what caddy must
  // have seen for the same query, so the claim and the actual traffic are checked separately.
  struct Case {
    const char* what;
    milliseconds udp, tcp;
    std::string log, proto;
  } cases[] = {
      {"UDP delayed", milliseconds(200), milliseconds(0),
       "using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it", "HTTP/2.0"},
      {"TCP delayed", milliseconds(0), milliseconds(200),
       "using HTTP/3 for this upstream: QUIC was faster", "HTTP/3.0"},
  };
  for (const auto& k : cases) {
    DelayRelay relay(chain.caddyPort, k.udp, k.tcp);
    // The log grows across the cases: the first starts at 0 and waits for 1 line, the second
    // starts at 1 and waits for 2. Exactly one new line means the losing connection carried no
    // logged request.
    const std::size_t before = chain.Access().size();
    // Has to exist before the query, or the line announcing the winner would be missed.
    LogCapture logs;
    auto d = DoHTo(relay.Port(), true, {});
    auto r = Query(d);
    ASSERT_TRUE(r) << k.what << ": " << r.error().Message();
    EXPECT_TRUE(logs.Has(k.log)) << k.what << "\n" << logs.All();
    auto access = chain.Access(before + 1);
    ASSERT_EQ(access.size(), before + 1) << k.what;
    EXPECT_EQ(Field(access.back(), "proto"), k.proto) << k.what;
  }
  component::ca::ResetCertificate();
}

}  // namespace
}  // namespace veyra::dns
