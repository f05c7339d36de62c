// A Hysteria2 client and service on loopback: streams and UDP sessions both ways, Salamander,
// the login's failures, the congestion choices and the masquerade over HTTP/3.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "engine/common/net/cert.h"
#include "engine/common/net/http3/client.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/session.h"
#include "engine/component/quictls/tls.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria2/client.h"
#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/hysteria2/server.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra::transport::hysteria2 {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::unique_ptr<net::UdpConn> Socket(const constant::Executor& ex) {
  udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return std::make_unique<net::UdpConn>(std::move(s));
}

// Echoes every stream and datagram, and notes who and where.
class Echo final : public ServiceHandler {
 public:
  Task<void> NewConnection(constant::StreamPtr c, std::string user, constant::Addr,
                           std::string dest) override {
    {
      std::lock_guard l(mu);
      users.push_back(user);
      dests.push_back(dest);
    }
    std::byte buf[16384];
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    (void)c->CloseWrite();
  }
  Task<void> NewPacketConnection(std::shared_ptr<constant::PacketConn> pc, std::string user,
                                 constant::Addr) override {
    {
      std::lock_guard l(mu);
      users.push_back(user);
    }
    std::byte buf[65536];
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      if (!co_await pc->WriteTo(std::span(buf).first(r->first), r->second)) break;
    }
  }
  std::mutex mu;
  std::vector<std::string> users, dests;
};

struct Calls {
  std::mutex mu;
  std::vector<std::string> log;  // "bbr" or "brutal:<rate>"
  CongestionHooks Hooks() {
    CongestionHooks h;
    h.Select = [this](std::string_view name, quic::ByteCount, int) -> quic::CongestionControlPtr {
      std::lock_guard l(mu);
      log.emplace_back(name);
      return nullptr;
    };
    h.Brutal = [this](std::uint64_t bps, quic::ByteCount) -> quic::CongestionControlPtr {
      std::lock_guard l(mu);
      log.push_back("brutal:" + std::to_string(bps));
      return nullptr;
    };
    return h;
  }
};

struct Pair {
  std::shared_ptr<Echo> echo = std::make_shared<Echo>();
  std::shared_ptr<Server> server;
  std::shared_ptr<Client> client;
  Calls serverCC, clientCC;
};

struct PairSetup {
  std::string obfs{}, clientObfs{};
  std::string password = "pw";
  std::uint64_t clientUp = 0, clientDown = 0, serverUp = 0, serverDown = 0;
  bool ignore = false;
  MasqueradePtr masquerade{};
};

Task<std::unique_ptr<Pair>> MakePair(PairSetup s) {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_unique<Pair>();
  auto sc = std::make_shared<ServiceConfig>();
  auto cert = net::ParseCert("", "");
  auto cred = component::tls::Credential::FromPEM(cert->CertificatePEM, cert->PrivateKeyPEM);
  sc->Certificate = *cred;
  sc->Users = {{"pw", "alice"}};
  sc->SalamanderPassword = s.obfs;
  sc->SendBPS = s.serverUp;
  sc->ReceiveBPS = s.serverDown;
  sc->IgnoreClientBandwidth = s.ignore;
  sc->Handler = p->echo;
  sc->Masquerade = s.masquerade;
  sc->Congestion = p->serverCC.Hooks();
  p->server = std::make_shared<Server>(sc);
  auto sock = Socket(ex);
  auto at = *constant::EndpointOf(sock->LocalAddr());
  EXPECT_TRUE(p->server->Serve(std::move(sock)));
  ClientConfig cc;
  cc.ServerAddress = [at](const context::Context&) -> Task<Result<netip::AddrPort>> {
    co_return at;
  };
  cc.ListenPacket = [ex](const context::Context&,
                         netip::AddrPort) -> Task<Result<constant::PacketConnPtr>> {
    co_return constant::PacketConnPtr(Socket(ex));
  };
  cc.Password = s.password;
  cc.SalamanderPassword = s.clientObfs.empty() ? s.obfs : s.clientObfs;
  cc.TLS.serverName = "localhost";
  cc.TLS.insecureSkipVerify = true;
  cc.SendBPS = s.clientUp;
  cc.ReceiveBPS = s.clientDown;
  cc.Congestion = p->clientCC.Hooks();
  p->client = *Client::New(cc);
  co_return p;
}

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

Task<std::string> ReadN(constant::Stream& s, std::size_t n) {
  std::string out;
  std::byte buf[16384];
  while (out.size() < n) {
    auto r = co_await s.Read(buf);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
  co_return out;
}

TEST(Hysteria2Pair, StreamsAndUDPWithAndWithoutSalamander) {
  for (const char* obfs : {"", "cry_me_a_r1ver"}) {
    runtime::RunSync([](std::string obfs) -> Task<void> {
      PairSetup s;
      s.obfs = obfs;
      auto p = co_await MakePair(s);
      auto ctx = context::Context::Background();
      auto st = co_await p->client->DialTCP(ctx, "example.com:80");
      EXPECT_TRUE(st) << (st ? "" : st.error().Message());
      if (!st) co_return;
      std::string big(200000, 'x');
      for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
      EXPECT_TRUE(co_await (*st)->Write(B(big)));
      EXPECT_EQ(co_await ReadN(**st, big.size()), big);
      (*st)->Close();
      {
        std::lock_guard l(p->echo->mu);
        EXPECT_EQ(p->echo->dests, std::vector<std::string>{"example.com:80"});
        EXPECT_EQ(p->echo->users, std::vector<std::string>{"alice"});
      }
      auto pc = co_await p->client->ListenUDP(ctx);
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      const std::string dgram(3000, 'u');  // fragmented at 1197
      auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.1.1.1:53"));
      EXPECT_TRUE(co_await (*pc)->WriteTo(B(dgram), to));
      std::byte buf[8192];
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (r) {
        EXPECT_EQ(r->first, dgram.size());
        EXPECT_EQ(r->second->String(), "1.1.1.1:53");
      }
      (*pc)->Close();
      p->client->Close(Error::New("proxy removed"));
      auto after = co_await p->client->DialTCP(ctx, "example.com:80");
      EXPECT_FALSE(after);
      if (!after) {
        EXPECT_EQ(after.error().Message(), "proxy removed");
      }
      p->server->Close();
    }(obfs));
  }
}

TEST(Hysteria2Pair, WrongPasswordGetsTheMasqueradeAnswer) {
  runtime::RunSync([]() -> Task<void> {
    PairSetup s;
    s.password = "nope";
    auto p = co_await MakePair(s);
    auto st = co_await p->client->DialTCP(context::Context::Background(), "example.com:80");
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "authentication failed, status code: 404");
    }
    p->server->Close();
  }());
}

// A wrong Salamander password looks like a dead server: the handshake times out, nothing answers.
TEST(Hysteria2Pair, WrongObfsPasswordTimesOut) {
  runtime::RunSync([]() -> Task<void> {
    PairSetup s;
    s.obfs = "right";
    s.clientObfs = "wrong";
    auto p = co_await MakePair(s);
    auto st = co_await p->client->DialTCP(context::Context::Background(), "example.com:80");
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().Message().find("authentication failed"), std::string::npos)
          << st.error().Message();
    }
    {
      std::lock_guard l(p->echo->mu);
      EXPECT_TRUE(p->echo->dests.empty());
    }
    p->server->Close();
  }());
}

TEST(Hysteria2Pair, CongestionChoicesOfBothEnds) {
  struct Case {
    const char* name;
    PairSetup s;
    std::vector<std::string> server, client;
  } cases[] = {
      {"ignore-client-bandwidth: BBR both ends",
       {.clientUp = 12500000, .clientDown = 2500000, .serverUp = 12500000, .ignore = true},
       {"bbr"},
       {"bbr"}},
      {"rates both ways: brutal at the lower of each pair",
       {.clientUp = 12500000, .clientDown = 2500000, .serverUp = 1250000, .serverDown = 5000000},
       {"brutal:1250000"},
       {"brutal:5000000"}},
      {"no client rates: BBR both ends", {}, {"bbr"}, {"bbr"}},
  };
  for (auto& c : cases) {
    runtime::RunSync([](Case c) -> Task<void> {
      auto p = co_await MakePair(c.s);
      auto st = co_await p->client->DialTCP(context::Context::Background(), "x:1");
      EXPECT_TRUE(st) << c.name;
      EXPECT_EQ(p->clientCC.log, c.client) << c.name;
      EXPECT_EQ(p->serverCC.log, c.server) << c.name;
      p->client->Close(Error::New("done"));
      p->server->Close();
    }(c));
  }
}

TEST(Hysteria2Pair, VisitorsSeeTheMasqueradeOverHttp3) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("hy2-pair-" + std::to_string(::getpid()));
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www" / "index.html") << "welcome";
  std::ofstream(dir / "secret") << "no";
  runtime::RunSync([](fs::path www) -> Task<void> {
    PairSetup s;
    s.masquerade = NewFileMasquerade(www.string());
    auto p = co_await MakePair(s);
    auto ex = co_await asio::this_coro::executor;
    component::quictls::ClientTlsConfig tls;
    tls.alpn = {"h3"};
    tls.verify.insecureSkipVerify = true;
    quic::ConnectionConfig q;
    auto at = *constant::EndpointOf(p->server->LocalAddr());
    auto sess = co_await quic::Dial(constant::PacketConnPtr(Socket(ex)), constant::MakeUDPAddr(at),
                                    q, component::quictls::ClientTls(tls));
    EXPECT_TRUE(sess);
    if (!sess) co_return;
    auto h3 = co_await net::http3::ClientConn::New(*sess);
    EXPECT_TRUE(h3);
    if (!h3) co_return;
    struct Case {
      const char* method;
      const char* authority;
      const char* path;
      std::vector<net::http3::HeaderField> headers;
      int status;
      const char* body;
    } cases[] = {
        {"GET", "site.example", "/", {}, 200, "welcome"},
        {"GET", "site.example", "/../secret", {}, 404, nullptr},
        {"POST", "hysteria", "/auth", {{"hysteria-auth", "wrong"}}, 404, nullptr},
    };
    for (const auto& c : cases) {
      net::http3::Request r;
      r.Method = c.method;
      r.Authority = c.authority;
      r.Path = c.path;
      r.Headers = c.headers;
      auto st = co_await (*h3)->RoundTrip(r);
      EXPECT_TRUE(st) << c.path;
      if (!st) continue;
      EXPECT_EQ((*st)->Head().Status, c.status) << c.path;
      if (c.body) {
        std::string got;
        std::byte buf[1024];
        for (;;) {
          auto n = co_await (*st)->Read(buf);
          if (!n) break;
          got.append(reinterpret_cast<const char*>(buf), *n);
        }
        EXPECT_EQ(got, c.body);
      }
    }
    (*h3)->Close();
    p->server->Close();
  }(dir / "www"));
  fs::remove_all(dir);
}

// Raw proxy streams on a connection of our own: one before the login and one whose head is over
// the address limit are both reset; a good one after the login is served.
TEST(Hysteria2Pair, ProxyStreamsBeforeLoginOrOverTheLimitsAreReset) {
  runtime::RunSync([]() -> Task<void> {
    PairSetup setup;  // named: g++ 12 frees a braced temporary argument of a coroutine twice
    auto p = co_await MakePair(setup);
    auto ex = co_await asio::this_coro::executor;
    component::quictls::ClientTlsConfig tls;
    tls.alpn = {"h3"};
    tls.verify.insecureSkipVerify = true;
    quic::ConnectionConfig q;
    auto at = *constant::EndpointOf(p->server->LocalAddr());
    auto sess = co_await quic::Dial(constant::PacketConnPtr(Socket(ex)), constant::MakeUDPAddr(at),
                                    q, component::quictls::ClientTls(tls));
    EXPECT_TRUE(sess);
    if (!sess) co_return;
    auto h3 = co_await net::http3::ClientConn::New(*sess);
    EXPECT_TRUE(h3);
    if (!h3) co_return;
    auto attempt = [](std::shared_ptr<quic::Session> s, hysteria2::Bytes head) -> Task<Result<std::string>> {
      auto st = co_await s->OpenStream();
      if (!st) co_return Unexpected(st.error());
      if (auto w = co_await (*st)->Write(std::as_bytes(std::span(head))); !w)
        co_return Unexpected(w.error());
      std::byte buf[64];
      auto n = co_await (*st)->Read(buf);
      if (!n) co_return Unexpected(n.error());
      co_return std::string(reinterpret_cast<const char*>(buf), *n);
    };
    const hysteria2::Bytes good = *WriteTCPRequest({"example.com:80"}, 0);
    EXPECT_FALSE(co_await attempt(*sess, good));  // no login yet
    net::http3::Request login;
    login.Method = "POST";
    login.Authority = "hysteria";
    login.Path = "/auth";
    for (auto& [k, v] : AuthRequestHeaders("pw", 0))
      if (k[0] != ':') login.Headers.push_back({k, v});
    auto rt = co_await (*h3)->RoundTrip(login);
    EXPECT_TRUE(rt && (*rt)->Head().Status == 233);
    hysteria2::Bytes tooLong{0x44, 0x01, 0x48, 0x01};  // address length 2049
    tooLong.resize(tooLong.size() + 2049, 'a');
    tooLong.push_back(0);
    EXPECT_FALSE(co_await attempt(*sess, tooLong));
    auto ok = co_await attempt(*sess, good);
    EXPECT_TRUE(ok);
    if (ok) {
      EXPECT_EQ((*ok)[0], 0x00);  // TCPResponse OK
    }
    (*h3)->Close();
    p->server->Close();
  }());
}

// Debian's ngtcp2 HTTP/3 client as a visitor: it gets the site's file, 404 outside the directory,
// and the login path without a login is just another missing page, never 233.
TEST(Hysteria2Pair, GtlsclientSeesTheSite) {
  namespace fs = std::filesystem;
  if (std::system("command -v gtlsclient >/dev/null 2>&1") != 0)
    PEER_UNAVAILABLE("gtlsclient is not installed (ngtcp2-client)");
  const fs::path dir = fs::temp_directory_path() / ("hy2-gtls-" + std::to_string(::getpid()));
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www" / "index.html") << "the site";
  runtime::RunSync([](fs::path dir) -> Task<void> {
    PairSetup s;
    s.masquerade = NewFileMasquerade((dir / "www").string());
    auto p = co_await MakePair(s);
    const auto port = constant::EndpointOf(p->server->LocalAddr())->port();
    const std::string base = "https://localhost:" + std::to_string(port);
    struct Case {
      const char* name;
      std::vector<std::string> args;
      const char* uri;
      const char* status;  // in the client's header dump
    } cases[] = {
        {"root", {}, "/", ":status: 200"},
        {"climb", {}, "/../index.html", ":status: 404"},
        {"the login path", {}, "/auth", ":status: 404"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> argv = {"gtlsclient", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                       "--download=" + (dir / c.name).string(), "--timeout=15s"};
      fs::create_directories(dir / c.name);
      for (const auto& a : c.args) argv.push_back(a);
      argv.push_back("127.0.0.1");
      argv.push_back(std::to_string(port));
      argv.push_back(base + c.uri);
      veyra::testing::Peer cli(argv, dir / (std::string(c.name) + ".log"));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // A process outside this one cannot be awaited: poll for its exit.
      while (cli.Running() && std::chrono::steady_clock::now() < until) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_FALSE(cli.Running()) << c.name;
      const std::string log = cli.Log();
      EXPECT_NE(log.find(c.status), std::string::npos) << c.name << ": " << log;
      EXPECT_EQ(log.find(":status: 233"), std::string::npos) << c.name;
    }
    std::ifstream got(dir / "root" / "index.html");
    std::string body((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, "the site");
    p->server->Close();
  }(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace veyra::transport::hysteria2
