// The engine's QUIC and HTTP/3 against Debian's ngtcp2 examples and caddy on loopback:
// our client against gtlsserver and caddy, gtlsclient against our server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/common/net/http3/client.h"
#include "engine/common/net/http3/server.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/test_tls.h"
#include "engine/component/quictls/tls.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace h3 = net::http3;
using constant::Task;
using udp = asio::ip::udp;

constexpr std::size_t kFileSize = 10u << 20;

bool Have(const char* prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

std::uint16_t FreePort() {
  // A port free for both UDP and TCP (caddy serves HTTPS on TCP beside HTTP/3).
  for (int i = 0; i < 50; ++i) {
    asio::io_context io;
    udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = u.local_endpoint().port();
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  return 0;
}

// Whether some socket is bound to UDP `port` (a peer's listener cannot be awaited).
bool UdpBound(std::uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", port);
  for (const char* f : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const auto local = line.find(':');  // "  sl  local_address ..."
      if (local == std::string::npos) continue;
      if (line.substr(local + 1, 40).find(want) != std::string::npos) return true;
    }
  }
  return false;
}

bool WaitUdp(testing::Peer& p, std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (!p.Running()) return false;
    if (UdpBound(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A directory with a certificate pair for localhost and a file of random bytes to serve.
struct Files {
  fs::path dir = fs::temp_directory_path() / ("veyra-quic-interop-" + std::to_string(getpid()));
  std::string body;
  Files() {
    fs::create_directories(dir / "htdocs");
    fs::create_directories(dir / "dl");
    std::mt19937 rng(7);
    body.resize(kFileSize);
    for (auto& c : body) c = static_cast<char>(rng());
    std::ofstream(dir / "htdocs" / "f", std::ios::binary) << body;
    std::ofstream(dir / "htdocs" / "s", std::ios::binary) << "a small body";
    const std::string d = dir.string();
    std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                 "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                 d + "/k.pem -out " + d + "/c.pem >/dev/null 2>&1")
                    .c_str());
  }
  ~Files() {
    if (!std::getenv("VEYRA_PEER_VERBOSE")) fs::remove_all(dir);
  }
  std::string Key() const { return (dir / "k.pem").string(); }
  std::string Cert() const { return (dir / "c.pem").string(); }
};

const Files& TestFiles() {
  static Files f;
  return f;
}

Task<constant::PacketConnPtr> Bound() {
  udp::socket s(co_await asio::this_coro::executor,
                udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return std::make_unique<net::UdpConn>(std::move(s));
}

std::span<const std::byte> AsBytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

Task<Result<std::string>> ReadAll(h3::Stream& s) {
  std::string got;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return got;
      co_return Unexpected(n.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

struct ClientResult {
  std::string get, post;
  std::uint64_t keyUpdates = 0;
  std::string err;
};

// Our client: GET /f, then a POST with a 1 MiB body, on one connection to 127.0.0.1:port.
Task<ClientResult> Fetch(std::uint16_t port, quic::ConnectionConfig cfg) {
  ClientResult out;
  auto ep = quic::Endpoint::New(co_await Bound());
  const auto to =
      constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
  auto s = ep->Dial(to, cfg, quic::testing::MakeTls);
  if (!s) {
    out.err = s.error().Message();
    ep->Close();
    co_return out;
  }
  auto c = co_await h3::ClientConn::New(*s);
  if (!c) {
    out.err = "connect: " + c.error().Message();
    ep->Close();
    co_return out;
  }
  const std::string auth = "localhost:" + std::to_string(port);
  h3::Request get{"GET", "https", auth, "/f", {}};
  auto g = co_await (*c)->RoundTrip(get);
  if (g && (*g)->Head().Status == 200) {
    auto b = co_await ReadAll(**g);
    if (b) out.get = std::move(*b);
    else out.err = "GET body: " + b.error().Message();
  } else {
    out.err = g ? "GET status " + std::to_string((*g)->Head().Status) : "GET: " + g.error().Message();
  }
  h3::Request post{"POST", "https", auth, "/f", {}};
  auto p = co_await (*c)->Open(post, true);
  if (p) {
    const std::string up(1 << 20, 'u');
    auto w = co_await (*p)->Write(AsBytes(up));
    auto e = co_await (*p)->CloseWrite();
    auto h = co_await (*p)->WaitHead();
    if (w && e && h) {
      auto b = co_await ReadAll(**p);
      if (b) out.post = std::move(*b);
      else if (out.err.empty()) out.err = "POST body: " + b.error().Message();
    } else if (out.err.empty()) {
      out.err = "POST failed";
    }
  } else if (out.err.empty()) {
    out.err = "POST open: " + p.error().Message();
  }
  out.keyUpdates = co_await asio::co_spawn(
      ep->GetExecutor(),
      [](std::shared_ptr<quic::Session> s) -> Task<std::uint64_t> {
        co_return s->Conn().KeyUpdates();
      }(*s),
      asio::use_awaitable);
  co_await (*c)->Shutdown(constant::DeadlineClock::now() + std::chrono::seconds(2));
  ep->Close();
  co_return out;
}

struct ServerCase {
  const char* name;
  std::vector<std::string> args;
};

class GtlsServer : public ::testing::TestWithParam<ServerCase> {};

// Our client against gtlsserver: handshake, a 10 MiB download, an upload, our own key updates.
TEST_P(GtlsServer, GetAndPost) {
  if (!Have("gtlsserver")) PEER_UNAVAILABLE("gtlsserver is not installed (ngtcp2-server)");
  const Files& f = TestFiles();
  const std::uint16_t port = FreePort();
  std::vector<std::string> argv = {"gtlsserver", "-d", (f.dir / "htdocs").string()};
  // VEYRA_PEER_VERBOSE keeps the peer's trace (without the data dumps) in its log.
  argv.push_back(std::getenv("VEYRA_PEER_VERBOSE") ? "--no-quic-dump" : "-q");
  for (const auto& a : GetParam().args) argv.push_back(a);
  for (auto a : {std::string("127.0.0.1"), std::to_string(port), f.Key(), f.Cert()})
    argv.push_back(a);
  testing::Peer srv(argv, f.dir / (std::string("gtlsserver-") + GetParam().name + ".log"));
  if (!WaitUdp(srv, port)) PEER_UNAVAILABLE("gtlsserver did not start: " << srv.Log());
  quic::ConnectionConfig cfg;
  // Loopback carries near-64-KiB packets once the path is searched: 10 MiB is a few hundred.
  cfg.keyUpdateInterval = 50;
  cfg.idleTimeout = std::chrono::seconds(20);
  auto r = runtime::RunSync(Fetch(port, cfg));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.get == f.body) << r.get.size();
  EXPECT_TRUE(r.post == f.body) << r.post.size();
  EXPECT_GE(r.keyUpdates, 1u);
  EXPECT_TRUE(srv.Running()) << srv.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Quic, GtlsServer,
    ::testing::Values(ServerCase{"plain", {}},
                      // Address validation: the server answers the first Initial with Retry.
                      ServerCase{"retry", {"-V"}},
                      // The server prefers a version we never offer: the connection stays v1.
                      ServerCase{"versions", {"--preferred-versions=v2draft,v1"}},
                      ServerCase{"loss", {"-t", "0.05", "-r", "0.05"}}),
    [](const auto& i) { return std::string(i.param.name); });

// Whether a connection our server accepted used 0-RTT; the most new peer addresses one of
// them validated.
std::atomic<bool> served0RTT{false};
std::atomic<std::uint64_t> pathsValidated{0};

// Our server: GET /f answers the file, anything else echoes the request body.
Task<void> Serve(std::shared_ptr<quic::Endpoint> ep, const std::string* file) {
  for (;;) {
    auto s = co_await ep->Accept();
    if (!s) co_return;
    runtime::Spawn(
        ep->GetExecutor(),
        [](std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<quic::Session> s,
           const std::string* file) -> Task<void> {
          auto c = co_await h3::ServerConn::New(s);
          if (!c) co_return;
          if (s->State().used0RTT) served0RTT = true;
          for (;;) {
            auto st = co_await (*c)->Accept();
            // On the endpoint's executor, where the connection lives.
            const std::uint64_t v = s->Conn().PathsValidated();
            if (v > pathsValidated) pathsValidated = v;
            if (!st) co_return;
            runtime::Spawn(
                ep->GetExecutor(),
                [](std::shared_ptr<h3::ServerStream> st, const std::string* file) -> Task<void> {
                  auto body = co_await ReadAll(*st);
                  if (!body) co_return;
                  const bool get = st->Request().Method == "GET";
                  if (!(co_await st->Respond(200, {}, true))) co_return;
                  if (!(co_await st->Write(AsBytes(get ? *file : *body)))) co_return;
                  (void)co_await st->CloseWrite();
                  st->Detach();
                }(*st, file),
                "serve request");
          }
        }(ep, *s, file),
        "serve connection");
  }
}

struct ClientCase {
  const char* name;
  std::vector<std::string> args;
  bool retry = false;
  bool moves = false;  // the client's address changes: we validate the new one
};

class GtlsClient : public ::testing::TestWithParam<ClientCase> {};

// gtlsclient against our server: a 10 MiB download and an echoed upload on one connection.
TEST_P(GtlsClient, GetAndPost) {
  if (!Have("gtlsclient")) PEER_UNAVAILABLE("gtlsclient is not installed (ngtcp2-client)");
  if (!quic::testing::TestCert().cred) PEER_UNAVAILABLE("openssl cannot make a certificate");
  const Files& f = TestFiles();
  const fs::path dl = f.dir / (std::string("dl-") + GetParam().name);
  fs::create_directories(dl);
  const fs::path up = f.dir / "up";
  if (!fs::exists(up)) std::ofstream(up, std::ios::binary) << std::string(300000, 'p');
  runtime::RunSync([](const Files* f, fs::path dl, fs::path up) -> Task<void> {
    quic::EndpointConfig ecfg;
    ecfg.retry = GetParam().retry;
    pathsValidated = 0;
    auto ep = quic::Endpoint::New(co_await Bound(), ecfg);
    quic::ConnectionConfig cfg;
    cfg.isClient = false;
    // The client moves its address while the download runs: at loopback's full path MTU the
    // 10 MiB are sent before it does.
    if (GetParam().moves) cfg.disablePathMtuDiscovery = true;
    ep->Listen(cfg, quic::testing::MakeTls);
    runtime::Spawn(ep->GetExecutor(), Serve(ep, &f->body), "serve");
    const auto port = ep->LocalAddr()->AddrPort()->port();
    const std::string base = "https://localhost:" + std::to_string(port);
    // The first URI is fetched with GET, the second the same way with the body of -d: the
    // tool sends one method for all, so the two runs are separate connections.
    for (const bool post : {false, true}) {
      std::vector<std::string> argv = {"gtlsclient", std::getenv("VEYRA_PEER_VERBOSE") ? "--no-quic-dump" : "-q", "--exit-on-all-streams-close",
                                       "--download=" + dl.string(), "--timeout=15s"};
      for (const auto& a : GetParam().args) argv.push_back(a);
      if (post) {
        argv.push_back("-m");
        argv.push_back("POST");
        argv.push_back("-d");
        argv.push_back(up.string());
      }
      argv.push_back("127.0.0.1");
      argv.push_back(std::to_string(port));
      argv.push_back(base + (post ? "/echo" : "/f"));
      testing::Peer cli(argv, dl / (post ? "post.log" : "get.log"));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // A process outside this one cannot be awaited: poll for its exit.
      while (cli.Running() && std::chrono::steady_clock::now() < until) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_FALSE(cli.Running()) << "gtlsclient did not finish: " << cli.Log();
      if (post) {
        EXPECT_TRUE(Slurp(dl / "echo") == Slurp(up)) << cli.Log();
      } else {
        EXPECT_TRUE(Slurp(dl / "f") == f->body) << cli.Log();
      }
    }
    if (GetParam().retry) {
      EXPECT_GE(ep->RetriesSent(), 1u);
    }
    if (GetParam().moves) {
      // The connection's end is seen a moment after the client's.
      for (int i = 0; i < 100 && pathsValidated == 0; ++i) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_GE(pathsValidated.load(), 1u);
    }
    ep->Close();
  }(&f, dl, up));
}

INSTANTIATE_TEST_SUITE_P(
    Quic, GtlsClient,
    ::testing::Values(ClientCase{"plain", {}},
                      // The client's key update 100 ms in: we follow it.
                      ClientCase{"keyupdate", {"--key-update=100ms"}},
                      // An unknown first version: Version Negotiation, then v1.
                      ClientCase{"negotiation", {"-v", "0x1a2a3a4a", "--preferred-versions=v1"}},
                      ClientCase{"retry", {}, true},
                      // The client moves to a new local port and a new connection ID, and
                      // validates the path: we follow it.
                      ClientCase{"migration", {"--change-local-addr=200ms"}, false, true},
                      // The same without its path validation, as a NAT rebinding looks: ours
                      // validates it. The tool drops what still reaches its old port, so its
                      // request waits until after the move (else nothing it sends tells us).
                      ClientCase{"rebinding",
                                 {"--change-local-addr=100ms", "--nat-rebinding",
                                  "--delay-stream=300ms"},
                                 false, true},
                      ClientCase{"loss", {"-t", "0.05", "-r", "0.05"}}),
    [](const auto& i) { return std::string(i.param.name); });

// Tickets and 0-RTT both ways. Our client: a first connection to gtlsserver leaves a ticket,
// the second sends its GET in 0-RTT. gtlsclient: a first run stores the session and transport
// parameters, the second sends its request as early data to our server.
struct EarlyTls {
  std::shared_ptr<component::tls::SessionCache> cache =
      std::make_shared<component::tls::SessionCache>();
  std::shared_ptr<component::tls::TicketKeys> keys = std::make_shared<component::tls::TicketKeys>();
  quic::HandshakerFactory Client() const {
    component::quictls::ClientTlsConfig c;
    c.alpn = {"h3"};
    c.verify.serverName = "localhost";
    c.verify.insecureSkipVerify = true;
    c.sessions = cache;
    c.earlyData = true;
    return component::quictls::ClientTls(std::move(c));
  }
  quic::HandshakerFactory Server() const {
    component::tls::ServerConfig sc;
    sc.credentials = {quic::testing::TestCert().cred};
    sc.alpn = {"h3"};
    sc.tickets = keys;
    sc.allowEarlyData = true;
    return component::quictls::ServerTls(std::move(sc));
  }
};

TEST(ZeroRtt, EngineClientToGtlsServer) {
  if (!Have("gtlsserver")) PEER_UNAVAILABLE("gtlsserver is not installed (ngtcp2-server)");
  const Files& f = TestFiles();
  const std::uint16_t port = FreePort();
  testing::Peer srv({"gtlsserver", "-q", "-d", (f.dir / "htdocs").string(), "127.0.0.1",
                     std::to_string(port), f.Key(), f.Cert()},
                    f.dir / "gtlsserver-0rtt.log");
  if (!WaitUdp(srv, port)) PEER_UNAVAILABLE("gtlsserver did not start: " << srv.Log());
  runtime::RunSync([](std::uint16_t port) -> Task<void> {
    EarlyTls tls;
    const auto to =
        constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    for (const bool early : {false, true}) {
      Result<std::shared_ptr<quic::Session>> s = Unexpected(ErrNetClosing());
      if (early)
        s = co_await quic::DialEarly(co_await Bound(), to, quic::ConnectionConfig{}, tls.Client());
      else
        s = co_await quic::Dial(co_await Bound(), to, quic::ConnectionConfig{}, tls.Client());
      EXPECT_TRUE(s) << (s ? "" : s.error().Message());
      if (!s) co_return;
      auto c = co_await h3::ClientConn::New(*s);
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      h3::Request rq{"GET", "https", "localhost:" + std::to_string(port), "/s", {}};
      auto g = co_await (*c)->RoundTrip(rq);
      EXPECT_TRUE(g) << (g ? "" : g.error().Message());
      if (g) {
        auto b = co_await ReadAll(**g);
        EXPECT_TRUE(b && *b == "a small body");
      }
      EXPECT_EQ((*s)->State().used0RTT, early);
      co_await (*c)->Shutdown(constant::DeadlineClock::now() + std::chrono::seconds(2));
    }
  }(port));
}

TEST(ZeroRtt, GtlsClientToEngineServer) {
  if (!Have("gtlsclient")) PEER_UNAVAILABLE("gtlsclient is not installed (ngtcp2-client)");
  if (!quic::testing::TestCert().cred) PEER_UNAVAILABLE("openssl cannot make a certificate");
  const Files& f = TestFiles();
  const fs::path dl = f.dir / "dl-0rtt";
  fs::create_directories(dl);
  served0RTT = false;
  runtime::RunSync([](const Files* f, fs::path dl) -> Task<void> {
    EarlyTls tls;
    quic::ConnectionConfig cfg;
    cfg.isClient = false;
    auto ep = quic::Listen(co_await Bound(), cfg, tls.Server());
    runtime::Spawn(ep->GetExecutor(), Serve(ep, &f->body), "serve");
    const auto port = ep->LocalAddr()->AddrPort()->port();
    for (int run = 0; run < 2; ++run) {
      testing::Peer cli({"gtlsclient", "-q", "--exit-on-all-streams-close",
                         "--download=" + dl.string(), "--session-file=" + (dl / "sess").string(),
                         "--tp-file=" + (dl / "tp").string(), "127.0.0.1", std::to_string(port),
                         "https://localhost:" + std::to_string(port) + "/f"},
                        dl / ("run" + std::to_string(run) + ".log"));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // A process outside this one cannot be awaited: poll for its exit.
      while (cli.Running() && std::chrono::steady_clock::now() < until) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(Slurp(dl / "f") == f->body) << cli.Log();
      EXPECT_EQ(served0RTT.load(), run == 1);
      fs::remove(dl / "f");
    }
    ep->Close();
  }(&f, dl));
}

// Our HTTP/3 client against caddy (another QUIC and HTTP/3 implementation): parallel
// requests on one connection, a `respond` answer and a 10 MiB file.
TEST(Caddy, Http3Get) {
  if (!Have("caddy")) PEER_UNAVAILABLE("caddy is not installed");
  const Files& f = TestFiles();
  const std::uint16_t port = FreePort();
  const fs::path home = f.dir / "caddy-home";
  fs::create_directories(home);
  const fs::path conf = f.dir / "Caddyfile";
  std::ofstream(conf) << "{\n  admin off\n  auto_https off\n"
                      << "  servers {\n    protocols h1 h2 h3\n  }\n}\n"
                      << "https://localhost:" << port << " {\n"
                      << "  bind 127.0.0.1\n"
                      << "  tls " << f.Cert() << " " << f.Key() << "\n"
                      << "  respond /hello \"hello over h3\" 200\n"
                      << "  root * " << (f.dir / "htdocs").string() << "\n"
                      << "  file_server\n}\n";
  testing::Peer srv({"env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
                     "XDG_DATA_HOME=" + home.string(), "caddy", "run", "--config", conf.string(),
                     "--adapter", "caddyfile"},
                    f.dir / "caddy.log");
  if (!srv.WaitListening(port) || !WaitUdp(srv, port))
    PEER_UNAVAILABLE("caddy did not start: " << srv.Log());
  runtime::RunSync([](std::uint16_t port, const std::string* file) -> Task<void> {
    auto ep = quic::Endpoint::New(co_await Bound());
    const auto to =
        constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    auto s = ep->Dial(to, quic::ConnectionConfig{}, quic::testing::MakeTls);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto c = co_await h3::ClientConn::New(*s);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) {
      ep->Close();
      co_return;
    }
    auto get = [](std::shared_ptr<h3::ClientConn> c, std::uint16_t port, std::string path,
                  std::string want) -> Task<void> {
      h3::Request rq{"GET", "https", "localhost:" + std::to_string(port), path, {}};
      auto g = co_await c->RoundTrip(rq);
      EXPECT_TRUE(g) << (g ? "" : g.error().Message());
      if (!g) co_return;
      EXPECT_EQ((*g)->Head().Status, 200);
      EXPECT_NE((*g)->Head().Get("server"), "");
      auto b = co_await ReadAll(**g);
      EXPECT_TRUE(b) << (b ? "" : b.error().Message());
      EXPECT_TRUE(b && *b == want) << path << ": " << (b ? b->size() : 0);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (get(*c, port, "/hello", "hello over h3") && get(*c, port, "/hello", "hello over h3") &&
              get(*c, port, "/f", *file) && get(*c, port, "/hello", "hello over h3"));
    co_await (*c)->Shutdown(constant::DeadlineClock::now() + std::chrono::seconds(2));
    ep->Close();
  }(port, &f.body));
  EXPECT_TRUE(srv.Running()) << srv.Log();
}

}  // namespace
}  // namespace veyra
