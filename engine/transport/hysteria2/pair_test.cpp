// A Hysteria2 client and service on loopback: streams and UDP sessions both ways, Salamander,
// the login's failures, the congestion choices and the masquerade over HTTP/3.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/common/net/cert.h"
#include "engine/common/net/http3/client.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/session.h"
#include "engine/component/quictls/tls.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/net/pipe.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria/udp/hop_conn.h"
#include "engine/transport/hysteria2/client.h"
#include "engine/transport/hysteria2/hop.h"
#include "engine/transport/hysteria2/protocol.h"
#include "engine/transport/hysteria2/server.h"
#include "tests/support/ci.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"

namespace veyra::transport::hysteria2 {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::unique_ptr<net::UdpConn> Socket(const constant::Executor& ex,
                                     const std::string& ip = "127.0.0.1") {
  // Port 0 lets the system pick a free port; callers learn it from LocalAddr.
  udp::socket s(ex, udp::endpoint(asio::ip::make_address(ip), 0));
  return std::make_unique<net::UdpConn>(std::move(s));
}

// The bytes at `off` of a download.
void Pattern(std::size_t off, std::span<std::byte> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t k = off + i;
    // Depends on the absolute offset only, so the chunk sizes of sender and reader need not agree.
    // The first term repeats every 256 bytes; k >> 12 shifts the sequence every 4096, so data
    // displaced by one 4 KiB block still shows. The whole pattern repeats after 1 MiB.
    out[i] = std::byte((k * 31 + (k >> 12)) & 0xff);
  }
}

// Echoes every stream and datagram, and notes who and where; a stream to "dl:<n>" gets n
// bytes of Pattern instead.
class Echo final : public ServiceHandler {
 public:
  Task<void> NewConnection(constant::StreamPtr c, std::string user, constant::Addr,
                           std::string dest) override {
    {
      // Tests read these vectors under the same mutex. The block closes before the first co_await,
      // so the lock is not held while the coroutine is suspended.
      std::lock_guard l(mu);
      users.push_back(user);
      dests.push_back(dest);
    }
    if (dest.starts_with("dl:")) {  // "dl:<n>": n bytes of Pattern, then the end
      // The destination also carries a port, so the number ends at the second colon: "dl:1:80"
      // gives "1".
      const std::size_t total = std::stoull(dest.substr(3, dest.find(':', 3) - 3));
      std::vector<std::byte> chunk(64 << 10);
      for (std::size_t off = 0; off < total; off += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), total - off);
        Pattern(off, std::span(chunk).first(n));
        if (!co_await c->Write(std::span(chunk).first(n))) co_return;
      }
      (void)c->CloseWrite();
      // Reads until the client is finished, which keeps the stream object alive while the last
      // bytes are still on their way.
      std::byte b[64];
      while (co_await c->Read(b)) {
      }
      co_return;
    }
    std::byte buf[16384];
    for (;;) {
      // A failed read is also how the end of the stream shows, so it leads to the orderly close
      // below.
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
      // Sends each datagram back under the address it was meant for, so the client sees its own
      // target as the sender and nothing goes out to that address.
      if (!co_await pc->WriteTo(std::span(buf).first(r->first), r->second)) break;
    }
  }
  std::mutex mu;
  std::vector<std::string> users, dests;
};

// Records which controller each end asks for. The hooks capture `this`, so the object must stay
// where it is; MakePair keeps the whole Pair on the heap for its users.
struct Calls {
  std::mutex mu;
  std::vector<std::string> log;  // "bbr" or "brutal:<rate>"
  bool realBrutal = false;       // install the Hysteria transport's fixed-rate controller
  CongestionHooks Hooks() {
    CongestionHooks h;
    // Selections by name are only logged: a null controller is returned even when realBrutal is
    // set.
    h.Select = [this](std::string_view name, quic::ByteCount, int) -> quic::CongestionControlPtr {
      std::lock_guard l(mu);
      log.emplace_back(name);
      return nullptr;
    };
    h.Brutal = [this](std::uint64_t bps, quic::ByteCount) -> quic::CongestionControlPtr {
      std::lock_guard l(mu);
      log.push_back("brutal:" + std::to_string(bps));
      // The rate is logged in both modes, so a test can check the choice whether or not the
      // controller is installed.
      if (realBrutal) return hysteria::congestion::NewBrutalSender(static_cast<std::int64_t>(bps));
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
  // An empty clientObfs means the client uses the server's password; a test sets it only to make
  // the two differ.
  std::string obfs{}, clientObfs{};
  std::string password = "pw";
  std::uint64_t clientUp = 0, clientDown = 0, serverUp = 0, serverDown = 0;
  bool ignore = false;
  // Left null, visitors get a 404, as the wrong-password test expects.
  MasqueradePtr masquerade{};
  bool fastOpen = false;
  bool realBrutal = false;
  // The server's and the client's sockets; unset: loopback.
  std::function<std::unique_ptr<net::UdpConn>(const constant::Executor&, bool server)> socket{};
  // Last changes to the client's settings, with the server's address.
  std::function<void(ClientConfig&, netip::AddrPort)> tweak{};
};

using SocketFunc = std::function<std::unique_ptr<net::UdpConn>(const constant::Executor&, bool)>;

// A free coroutine with parameters by value: the ListenPacket lambda just calls it, so the running
// coroutine refers to nothing inside that lambda.
Task<Result<constant::PacketConnPtr>> OpenSocket(constant::Executor ex, SocketFunc make) {
  co_return constant::PacketConnPtr(make ? make(ex, false) : Socket(ex));
}

// Starts a server on its own socket, then builds a client that points at it. Nothing is dialled
// yet, so a wrong password shows in the first DialTCP and not here. Tests close both ends
// themselves.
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
  p->serverCC.realBrutal = p->clientCC.realBrutal = s.realBrutal;
  sc->Congestion = p->serverCC.Hooks();
  p->server = std::make_shared<Server>(sc);
  auto sock = s.socket ? s.socket(ex, true) : Socket(ex);
  // The address has to be read before Serve takes the socket over.
  auto at = *constant::EndpointOf(sock->LocalAddr());
  EXPECT_TRUE(p->server->Serve(std::move(sock)));
  ClientConfig cc;
  // The coroutine reads `at` from the lambda's capture, so the lambda must outlive each call; the
  // client's configuration holds it.
  cc.ServerAddress = [at](const context::Context&) -> Task<Result<netip::AddrPort>> {
    co_return at;
  };
  cc.ListenPacket = [ex, make = s.socket](const context::Context&, netip::AddrPort) {
    return OpenSocket(ex, make);
  };
  cc.Password = s.password;
  // Falls back to the server's password unless the test asked for a different one.
  cc.SalamanderPassword = s.clientObfs.empty() ? s.obfs : s.clientObfs;
  cc.TLS.serverName = "localhost";
  cc.TLS.insecureSkipVerify = true;
  cc.SendBPS = s.clientUp;
  cc.ReceiveBPS = s.clientDown;
  cc.Congestion = p->clientCC.Hooks();
  cc.FastOpen = s.fastOpen;
  // Runs after the other settings are in place, so a test can wrap the ListenPacket set above or
  // replace the server address.
  if (s.tweak) s.tweak(cc, at);
  p->client = *Client::New(cc);
  co_return p;
}

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

// Gives at least `n` bytes unless the stream ends or fails first. The last read may bring more
// than was asked, and callers compare the whole string, so surplus bytes show as a mismatch.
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
      // Far more than the 16384 bytes ReadN takes at a time, so the echo needs at least 13 reads.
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
      // At no more than 1197 bytes a piece, 3000 bytes need at least three fragments, which both
      // directions must put together again.
      const std::string dgram(3000, 'u');  // fragmented at 1197
      auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.1.1.1:53"));
      EXPECT_TRUE(co_await (*pc)->WriteTo(B(dgram), to));
      std::byte buf[8192];
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (r) {
        // A lost or doubled fragment would show here as a wrong size.
        EXPECT_EQ(r->first, dgram.size());
        EXPECT_EQ(r->second->String(), "1.1.1.1:53");
      }
      (*pc)->Close();
      // The error given to Close is what later dials must return, word for word.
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
      // The login is answered by the masquerade like any other request; the client reports the
      // status it got in place of the success code.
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
      // The text must not speak of authentication: with unreadable packets the client never gets
      // as far as a login answer.
      EXPECT_EQ(st.error().Message().find("authentication failed"), std::string::npos)
          << st.error().Message();
    }
    {
      std::lock_guard l(p->echo->mu);
      // Nothing may reach the handler either, or the server would have accepted packets made with
      // the other password.
      EXPECT_TRUE(p->echo->dests.empty());
    }
    p->server->Close();
  }());
}

TEST(Hysteria2Pair, CongestionChoicesOfBothEnds) {
  struct Case {
    const char* name;
    PairSetup s;
    // What each end is expected to log. An end sends at the lower of its own upload rate and the
    // peer's download rate: in the second case the server gets min(1250000, 2500000) and the
    // client min(12500000, 5000000).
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
      // Comparing the whole log also checks that each end chose exactly once. The choice is made
      // during login, which is complete when the dial returns.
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
  // Lies beside www rather than in it, so "/../secret" names a real file that must still come back
  // as 404.
  std::ofstream(dir / "secret") << "no";
  runtime::RunSync([](fs::path www) -> Task<void> {
    PairSetup s;
    s.masquerade = NewFileMasquerade(www.string());
    auto p = co_await MakePair(s);
    auto ex = co_await asio::this_coro::executor;
    // A plain HTTP/3 client is put together here in place of the Client class, so the server sees
    // an ordinary visitor.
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
    // The last case is a login with a wrong secret. It falls through to the file handler, and as
    // www holds no file called "auth" the answer is 404.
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
      // The expectation above has already recorded the failure; going on lets the other cases run.
      if (!st) continue;
      EXPECT_EQ((*st)->Head().Status, c.status) << c.path;
      if (c.body) {
        std::string got;
        std::byte buf[1024];
        for (;;) {
          // The end of the body arrives as a failed read.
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
    // Opens a bare stream on the given session, beside the HTTP/3 traffic, and sends `head` on it.
    // The first bytes of the answer are the result; a stream that is reset gives an error, which
    // is how the caller sees a refusal.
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
    // Names that begin with ":" are skipped, as Method, Authority and Path above already carry
    // them.
    for (auto& [k, v] : AuthRequestHeaders("pw", 0))
      if (k[0] != ':') login.Headers.push_back({k, v});
    auto rt = co_await (*h3)->RoundTrip(login);
    // The login runs on the same session as the raw streams, since a login counts for its
    // connection.
    EXPECT_TRUE(rt && (*rt)->Head().Status == 233);
    // The length is a QUIC variable-length integer: the top bits 01 of 0x48 mean two bytes, and
    // 0x4801 without those bits is 0x801, or 2049. The same number of address bytes follows, so
    // the length and the data agree.
    hysteria2::Bytes tooLong{0x44, 0x01, 0x48, 0x01};  // address length 2049
    tooLong.resize(tooLong.size() + 2049, 'a');
    tooLong.push_back(0);
    EXPECT_FALSE(co_await attempt(*sess, tooLong));
    // Sent on the session that has just had a stream refused, so it also shows that a refusal ends
    // the stream and not the connection.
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
      // Each case downloads into a directory of its own, named after the case, so results cannot
      // mix.
      fs::create_directories(dir / c.name);
      for (const auto& a : c.args) argv.push_back(a);
      // The client is told to connect to the loopback address, while the URI keeps the name
      // localhost.
      argv.push_back("127.0.0.1");
      argv.push_back(std::to_string(port));
      argv.push_back(base + c.uri);
      veyra::testing::Peer cli(argv, dir / (std::string(c.name) + ".log"));
      // Longer than the client's own 15 s timeout, so a client still running after it is stuck.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // A process outside this one cannot be awaited: poll for its exit.
      while (cli.Running() && std::chrono::steady_clock::now() < until) {
        // The server runs on this same executor. Awaiting a timer leaves it free to serve the
        // client; a blocking sleep would stop both.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_FALSE(cli.Running()) << c.name;
      const std::string log = cli.Log();
      EXPECT_NE(log.find(c.status), std::string::npos) << c.name << ": " << log;
      EXPECT_EQ(log.find(":status: 233"), std::string::npos) << c.name;
    }
    // Written by the client itself through --download: the "root" case asks for "/", and its body
    // is expected under the name index.html.
    std::ifstream got(dir / "root" / "index.html");
    std::string body((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, "the site");
    p->server->Close();
  }(dir));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace veyra::transport::hysteria2

namespace veyra::transport::hysteria2 {
namespace {

using HopPacketConn = hysteria::udp::ObfsUDPHopClientPacketConn;

// The endpoint's handle on a hopping connection the test keeps too.
struct Shared final : constant::PacketConn {
  // The endpoint wants sole ownership of its connection, while the test has to call Hop on it.
  // This wrapper is owned by the endpoint and shares the real connection behind it.
  explicit Shared(std::shared_ptr<constant::PacketConn> c) : c(std::move(c)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return c->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> b) override {
    return c->ReadFrom(b);
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override { return c->WaitReadFrom(); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> d,
                                    const constant::Addr& to) override {
    return c->WriteTo(d, to);
  }
  // Closes the shared connection itself, so it is closed for the test's pointer too.
  void Close() override { c->Close(); }
  constant::Addr LocalAddr() const override { return c->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { c->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { c->SetWriteDeadline(t); }
  std::shared_ptr<constant::PacketConn> c;
  constant::Chain chain;
};

struct Hops {
  // Set by KeepHop once a connect has succeeded and null before that, so tests check it before
  // use.
  std::shared_ptr<HopPacketConn> conn;
  // Counts the calls of the wrapped listen function: one for the connect and one for each hop.
  std::atomic<int> sockets{0};
};

Task<Result<constant::PacketConnPtr>> KeepHop(HopConnFunc hook, std::shared_ptr<Hops> hops,
                                             context::Context ctx, netip::AddrPort to) {
  auto c = co_await hook(ctx, to);
  if (!c) co_return Unexpected(c.error());
  std::shared_ptr<constant::PacketConn> sh(std::move(*c));
  // Null if the hook returned some other type; the tests then notice a missing connection instead
  // of using a wrong one.
  hops->conn = std::dynamic_pointer_cast<HopPacketConn>(sh);
  co_return constant::PacketConnPtr(std::make_unique<Shared>(std::move(sh)));
}

TEST(Hysteria2Hop, PortsTextJoinsRuns) {
  EXPECT_EQ(PortsText({1000, 1001, 1002, 2000}), "1000-1002,2000");
  EXPECT_EQ(PortsText({5000}), "5000");
  EXPECT_EQ(PortsText({7, 9, 10, 10}), "7,9-10,10");
  EXPECT_EQ(PortsText({65534, 65535}), "65534-65535");
}

// Every hop a new socket takes over; the server validates each new path and the stream and
// datagrams go on byte-exact, with Salamander off and on.
TEST(Hysteria2Hop, SeveralHopsKeepTheConnectionByteExact) {
  for (const char* obfs : {"", "cry_me_a_r1ver"}) {
    auto hops = std::make_shared<Hops>();
    runtime::RunSync([](std::string obfs, std::shared_ptr<Hops> hops) -> Task<void> {
      PairSetup s;
      s.obfs = obfs;
      s.tweak = [hops](ClientConfig& cc, netip::AddrPort at) {
        // Copies the ListenPacket that MakePair set and counts its calls. The copy is what
        // NewHopConn gets, so each socket of the hopping connection passes through here.
        auto listen = [hops, l = cc.ListenPacket](const context::Context& ctx,
                                                  netip::AddrPort to) {
          ++hops->sockets;
          return l(ctx, to);
        };
        cc.HopInterval = std::chrono::hours(1);  // the test hops by hand
        // The list holds only the server's real port, so a hop changes the client's socket but not
        // the port it sends to.
        auto hook = NewHopConn({at.port()}, cc.HopInterval, listen);
        cc.HopConn = [hook, hops](const context::Context& ctx, netip::AddrPort to) {
          return KeepHop(hook, hops, ctx, to);
        };
      };
      auto p = co_await MakePair(s);
      auto ctx = context::Context::Background();
      auto st = co_await p->client->DialTCP(ctx, "example.com:80");
      EXPECT_TRUE(st) << (st ? "" : st.error().Message());
      if (!st || !hops->conn) co_return;
      (*st)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(30));
      // Eight chunks of 512 KiB make 4 MiB, with a hop after each of the first four. The other
      // four then run on the last socket, to show that the path stays usable.
      constexpr std::size_t kChunk = 512 << 10, kChunks = 8, kHops = 4;
      std::string chunk(kChunk, '\0');
      for (std::size_t c = 0; c < kChunks; ++c) {
        for (std::size_t i = 0; i < kChunk; ++i)
          chunk[i] = static_cast<char>(((c * kChunk + i) * 31 + (i >> 9)) & 0xff);
        EXPECT_TRUE(co_await (*st)->Write(B(chunk)));
        // The full echo is awaited before the next hop, so a mismatch can be pinned to one chunk
        // and one hop count.
        const std::string got = co_await ReadN(**st, kChunk);
        // A plain comparison is used so that a failure does not print two strings of 512 KiB.
        // Before chunk c there were min(c, 4) hops.
        EXPECT_TRUE(got == chunk) << "chunk " << c << " after " << std::min(c, kHops) << " hops";
        if (got != chunk) break;
        if (c < kHops) co_await hops->conn->Hop();
      }
      // Five sockets: the one from the connect and four hops by hand. A higher count would mean
      // that a hop by timer slipped in.
      EXPECT_EQ(hops->sockets.load(), 1 + static_cast<int>(kHops));
      auto pc = co_await p->client->ListenUDP(ctx);
      EXPECT_TRUE(pc);
      if (pc) {
        const std::string dgram(3000, 'h');
        auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.1.1.1:53"));
        EXPECT_TRUE(co_await (*pc)->WriteTo(B(dgram), to));
        std::byte buf[8192];
        (*pc)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(10));
        auto r = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(r && r->first == dgram.size());
        (*pc)->Close();
      }
      (*st)->Close();
      p->client->Close(Error::New("proxy removed"));
      p->server->Close();
    }(obfs, hops));
    // Nothing of the hopping connection may outlive the test.
    if (hops->conn) {
      // Order matters: close, wait for the connection's tasks to end, then let go of the pointer.
      // The connection, its dialer, the listen function and `hops` hold one another in a ring,
      // which only the reset breaks.
      hops->conn->Close();
      runtime::RunSync(hops->conn->WaitTasks());
      hops->conn.reset();  // its dialer holds `hops`
    }
  }
}

// Fast open: the stream comes back before the server said anything; its first read takes the
// answer, payload read along with it stays; a refusal fails the reads with its message.
TEST(Hysteria2FastOpen, FirstReadTakesTheAnswer) {
  struct Case {
    TCPResponse answer;
    std::string payload;
  };
  for (const Case& c : {Case{{true, ""}, "after the answer"}, Case{{false, "blocked"}, ""}}) {
    runtime::RunSync([](Case c) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = net::Pipe(ex);
      auto s = NewFastOpenConn(std::move(client));
      auto head = *WriteTCPResponse(c.answer, 7);
      // The payload goes out in the same write as the answer, so the client's first read can meet
      // both and must keep what follows the answer.
      head.insert(head.end(), c.payload.begin(), c.payload.end());
      auto got = std::make_shared<std::string>();
      runtime::Spawn(ex, [](std::unique_ptr<net::PipeEnd> srv, Bytes head,
                            std::shared_ptr<std::string> got) -> Task<void> {
        std::byte b[64];
        // The peer answers only after it has received something. If the client held its write back
        // until the answer came, both sides would wait on each other.
        auto n = co_await srv->Read(b);
        if (n) got->assign(reinterpret_cast<char*>(b), *n);
        (void)co_await srv->Write(std::as_bytes(std::span(head)));
        (void)co_await srv->Read(b);  // until the client closes
      }(std::move(server), std::move(head), got), "fast open peer");
      // The write goes out at once, with nothing answered yet.
      EXPECT_TRUE(co_await s->Write(B("hello")));
      std::byte buf[64];
      if (c.answer.OK) {
        EXPECT_EQ(co_await ReadN(*s, c.payload.size()), c.payload);
        s->Close();
      } else {
        // Read twice, because the refusal must be reported again by later reads and not just by
        // the first.
        for (int i = 0; i < 2; ++i) {
          auto r = co_await s->Read(buf);
          EXPECT_FALSE(r);
          if (!r) {
            EXPECT_EQ(r.error().Message(), "blocked");
          }
        }
        s->Close();
      }
      // The peer saw exactly the bytes that were written, with nothing of the fast-open state
      // mixed in.
      EXPECT_EQ(*got, "hello");  // the peer answered after it
    }(c));
  }
}

TEST(Hysteria2FastOpen, PairCarriesStreamsByteExact) {
  runtime::RunSync([]() -> Task<void> {
    PairSetup s;
    s.fastOpen = true;
    auto p = co_await MakePair(s);
    auto ctx = context::Context::Background();
    for (int i = 0; i < 3; ++i) {
      auto st = co_await p->client->DialTCP(ctx, "example.com:443");
      EXPECT_TRUE(st);
      if (!st) co_return;
      // Length and contents depend on i, so data from one stream turning up in another would not
      // compare equal.
      std::string big(100000 + i, 'a');
      for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 13 + i);
      EXPECT_TRUE(co_await (*st)->Write(B(big)));
      EXPECT_EQ(co_await ReadN(**st, big.size()), big);
      (*st)->Close();
    }
    p->client->Close(Error::New("proxy removed"));
    p->server->Close();
  }());
}

using veyra::testing::NetnsPair;

// Sockets of the server in B and of the client in A, made with the thread in that namespace.
SocketFunc InNamespaces(const NetnsPair& net) {
  // Keeps a reference to `net`, which must outlive the function and each copy of it.
  return [&net](const constant::Executor& ex, bool server) {
    // On Linux a socket belongs to the namespace its creating thread is in, so `in` must stay in
    // scope until the socket has been made.
    auto in = net.Enter(server ? NetnsPair::kB : NetnsPair::kA);
    return Socket(ex, server ? net.AddrB() : net.AddrA());
  };
}

// Reads a download of `total` bytes, comparing it with Pattern: the count of bytes that
// matched. With `hop`: a hop by hand every `every` bytes, the server ports noted in `ports`.
// `mark`, when given, gets the time the first `markAt` bytes were in.
Task<std::size_t> ReadPattern(constant::Stream& s, std::size_t total,
                              HopPacketConn* hop = nullptr, std::size_t every = 0,
                              std::set<std::uint16_t>* ports = nullptr,
                              std::chrono::steady_clock::time_point* mark = nullptr,
                              std::size_t markAt = 0) {
  // Both buffers have the same size, so a full read always has room for its expected bytes.
  std::vector<std::byte> buf(64 << 10), want(64 << 10);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await s.Read(buf);
    if (!n) break;
    Pattern(got, std::span(want).first(*n));
    // A mismatch ends the loop without counting any byte of that read, so the result falls short
    // of `total` and the caller's check fails.
    if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), want.begin()))
      break;
    const std::size_t before = got;
    got += *n;
    // With `markAt` at 0 this holds for the first read only: before it the count is 0, and
    // afterwards `before` is larger.
    if (mark && before <= markAt && got > markAt) *mark = std::chrono::steady_clock::now();
    if (!hop) continue;
    // `ports` may be null only when `hop` is null, and with a hop `every` must not be 0, as it
    // divides below.
    ports->insert(hop->CurrentServer().port());
    // Hops when a read crosses a multiple of `every`. For 64 MiB at 16 MiB that is at 16, 32 and
    // 48; the crossing at the very end is left out.
    if (got / every != before / every && got < total) co_await hop->Hop();
  }
  co_return got;
}

// B's server behind DNAT of UDP 20000-20010 to its port; A's client hops among them every
// 5 s (and by hand every 16 MiB) while 64 MiB come down byte-exact.
TEST(Hysteria2Netns, HoppingOverDnatPortsKeeps64MiBExact) {
  NetnsPair net;
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  auto hops = std::make_shared<Hops>();
  std::string dnat;
  // References as parameters are fine here, as RunSync returns only after the coroutine has ended.
  runtime::RunSync([](const NetnsPair& net, std::shared_ptr<Hops> hops,
                      std::string& dnat) -> Task<void> {
    PairSetup s;
    s.socket = InNamespaces(net);
    s.tweak = [&net, hops, &dnat](ClientConfig& cc, netip::AddrPort at) {
      // Holds the output of iptables. A failure is passed out through `dnat`, and the test is
      // given up only after the run has ended and the connection has been cleared away.
      std::string out;
      if (net.Run(NetnsPair::kB, {"iptables", "-t", "nat", "-A", "PREROUTING", "-p", "udp",
                                  "--dport", "20000:20010", "-j", "DNAT", "--to-destination",
                                  at.String()},
                  &out) != 0)
        dnat = "iptables DNAT failed: " + out;
      auto server = *netip::Addr::Parse(net.AddrB());
      // The client is told port 20000 and never the server's real one, so its traffic has to go
      // through the DNAT rule.
      cc.ServerAddress = [server](const context::Context&) -> Task<Result<netip::AddrPort>> {
        co_return netip::AddrPort(server, 20000);
      };
      auto listen = [hops, l = cc.ListenPacket](const context::Context& ctx,
                                                netip::AddrPort to) {
        ++hops->sockets;
        return l(ctx, to);
      };
      cc.HopInterval = std::chrono::seconds(5);
      std::vector<std::uint16_t> ports;
      // Both ends are included, eleven ports in all; the range must match the one in the iptables
      // rule.
      for (std::uint16_t p = 20000; p <= 20010; ++p) ports.push_back(p);
      auto hook = NewHopConn(ports, cc.HopInterval, listen);
      cc.HopConn = [hook, hops](const context::Context& ctx, netip::AddrPort to) {
        return KeepHop(hook, hops, ctx, to);
      };
    };
    auto p = co_await MakePair(s);
    if (!dnat.empty()) co_return;
    constexpr std::size_t kTotal = 64 << 20, kHandHop = 16 << 20;
    auto st = co_await p->client->DialTCP(context::Context::Background(),
                                          "dl:" + std::to_string(kTotal) + ":80");
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    if (st && hops->conn) {
      (*st)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(120));
      std::set<std::uint16_t> ports;
      // Besides the byte count, this collects the server port in use after each read, for the
      // checks below.
      EXPECT_EQ(co_await ReadPattern(**st, kTotal, hops->conn.get(), kHandHop, &ports), kTotal);
      EXPECT_GE(hops->sockets.load(), 4);  // the first and three by hand, at least
      // More than one port seen means that hops changed the server port and not just the local
      // socket.
      EXPECT_GT(ports.size(), 1u);
      for (auto port : ports) EXPECT_TRUE(port >= 20000 && port <= 20010) << port;
      (*st)->Close();
    }
    p->client->Close(Error::New("proxy removed"));
    p->server->Close();
  }(net, hops, dnat));
  // Done after the run, also when it ended early, because the connection and `hops` keep each
  // other alive.
  if (hops->conn) {
    hops->conn->Close();
    runtime::RunSync(hops->conn->WaitTasks());
    hops->conn.reset();
  }
  if (!dnat.empty()) NETNS_UNAVAILABLE(dnat);
}

// 2% loss and 50 ms each way: the server sends at the client's granted 1,250,000 B/s with the
// fixed-rate controller and the goodput of a 30-s download stays at 0.8 of it or more. The
// grant leaves the sanitized unoptimised build (both ends in this one process) CPU to spare: at
// 2.5 MB/s it used a whole core and fell short for want of CPU, not of the controller.
constexpr std::uint64_t kGrant = 1'250'000;
TEST(Hysteria2Netns, BrutalKeepsTheGrantUnderLoss) {
  NetnsPair net({.aToB = {.delayMs = 50, .loss = 0.02, .seed = 5},
                 .bToA = {.delayMs = 50, .loss = 0.02, .seed = 6}});
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  runtime::RunSync([](const NetnsPair& net) -> Task<void> {
    PairSetup s;
    s.socket = InNamespaces(net);
    s.realBrutal = true;
    // The server may send at 100,000,000 B/s, so the lower rate, the client's grant, decides.
    s.clientDown = kGrant;
    s.serverUp = 100'000'000;
    auto p = co_await MakePair(s);
    // 37,500,000 bytes. At the 0.8 floor they take 37.5 s, well within the 90 s read deadline
    // below.
    constexpr std::size_t kTotal = 30 * kGrant;  // 30 s at the grant
    auto ctx = context::Context::Background();
    // The login first, outside the measure.
    auto first = co_await p->client->DialTCP(ctx, "dl:1:80");
    EXPECT_TRUE(first);
    if (first) (*first)->Close();
    auto st = co_await p->client->DialTCP(ctx, "dl:" + std::to_string(kTotal) + ":80");
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    if (st) {
      (*st)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(90));
      // From the first bytes to the last.
      std::chrono::steady_clock::time_point start;
      // The clock starts at the first read that brings data, so the dial and the first round trip
      // do not count. The bytes of that read do, but at most 64 KiB of 37,500,000 they hardly move
      // the result.
      EXPECT_EQ(co_await ReadPattern(**st, kTotal, nullptr, 0, nullptr, &start), kTotal);
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double goodput = kTotal / secs;
      EXPECT_GE(goodput, 0.8 * kGrant) << goodput << " B/s over " << secs << " s";
      std::printf("goodput %.0f B/s (%.2f of the grant) over %.2f s\n", goodput,
                  goodput / kGrant, secs);
      (*st)->Close();
    }
    {
      std::lock_guard l(p->serverCC.mu);
      // A single entry after two streams: the rate was chosen once, for the connection both of
      // them share.
      EXPECT_EQ(p->serverCC.log, std::vector<std::string>{"brutal:" + std::to_string(kGrant)});
    }
    p->client->Close(Error::New("proxy removed"));
    p->server->Close();
  }(net));
}

}  // namespace
}  // namespace veyra::transport::hysteria2
