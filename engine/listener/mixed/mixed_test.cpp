/*
 * Drives a mixed listener on a loopback port with real sockets and checks that HTTP, SOCKS4 and
 * SOCKS5 clients are told apart, with and without users and under TLS. Each test gets its listener
 * from Start, then talks raw bytes through Client, or uses curl or the engine's own TLS client.
 * The fake tunnel behind the listener echoes unless redirect sends it to an origin, and its
 * recorded metadata shows which protocol was chosen. The last test covers configurations that must
 * fail without keeping the port.
 */
#include "engine/listener/mixed/mixed.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>

#include "engine/common/net/cert.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/http/test_support.h"

namespace veyra::listener::mixed {
namespace {

using testing::Client;
using testing::FakeTunnel;
namespace asio = boost::asio;

// Takes ints so that protocol bytes can be written as plain numbers. Zero bytes are kept, which a
// string built from a C literal would cut at.
std::string Bytes(std::initializer_list<int> l) {
  std::string s;
  for (int x : l) s.push_back(static_cast<char>(x));
  return s;
}

class MixedInbound : public ::testing::Test {
 protected:
  void SetUp() override {
    in::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
  }
  void TearDown() override { in::SetAllowedIPs({}); }
  // Port 0 in cfg.Listen lets the kernel choose, so callers must use the returned address. A null
  // store is replaced by one without an authenticator, meaning no users are asked for.
  std::string Start(auth::AuthStorePtr store = nullptr, const net::Certificate* tls = nullptr) {
    auth::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = store ? store : auth::NewAuthStore(nullptr);
    if (tls) {
      cfg.Certificate = tls->CertificatePEM;
      cfg.PrivateKey = tls->PrivateKeyPEM;
    }
    auto l = NewWithConfig(cfg, &tunnel_, {});
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    return listener_->Address();
  }
  FakeTunnel tunnel_;  // echoes
  // Declared after tunnel_, so it is destroyed first, while the tunnel it was given still exists.
  std::unique_ptr<Listener> listener_;
};

TEST_F(MixedInbound, FirstByteChoosesTheProtocol) {
  auto addr = Start();
  {
    Client c(addr);
    // The x travels with the request, before the proxy has answered. The reply head is 39 bytes,
    // so byte 40 must be that x, echoed and not lost in the parser's buffer.
    c.Send("CONNECT a.b:443 HTTP/1.1\r\n\r\nx");
    EXPECT_EQ(c.Read(40), "HTTP/1.1 200 Connection established\r\n\r\nx");
  }
  {
    Client c(addr);
    c.Send(Bytes({5, 1, 0}));
    EXPECT_EQ(c.Read(2), Bytes({5, 0}));
    c.Send(Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}) + "y");
    EXPECT_EQ(c.Read(11).substr(10), "y");
  }
  {
    Client c(addr);
    // The SOCKS4 order is port, address, then a user id, here empty and ended by the 0. The reply
    // is 8 bytes, so z is byte 9.
    c.Send(Bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}) + "z");
    EXPECT_EQ(c.Read(9).substr(8), "z");
  }
  // Each client reads its echo before the next one connects, which fixes the order of the entries.
  auto md = tunnel_.WaitTCP(3);
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[0].Type, constant::Type::HTTPS);
  EXPECT_EQ(md[1].Type, constant::Type::SOCKS5);
  EXPECT_EQ(md[2].Type, constant::Type::SOCKS4);
  for (auto& m : md) EXPECT_EQ(m.InName, "DEFAULT-MIXED");
}

TEST_F(MixedInbound, SilentAndTlsClientsAreClosed) {
  auto addr = Start();
  // The empty input ends while the listener waits for its first byte. The other starts with 22, a
  // TLS handshake record, and so goes to the HTTP handler as neither 4 nor 5. Both must end with
  // no bytes sent back.
  for (std::string in : {std::string(), Bytes({22, 3, 1, 0, 5, 1, 0, 0, 1, 0})}) {
    Client c(addr);
    c.Send(in);
    c.ShutWrite();
    bool closed = false;
    EXPECT_EQ(c.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST_F(MixedInbound, UsersChallengeBothProtocols) {
  auto addr = Start(auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}})));
  Client h(addr);
  h.Send("GET http://a.b/ HTTP/1.1\r\nHost: a.b\r\n\r\n");
  EXPECT_EQ(h.ReadAll().substr(0, 12), "HTTP/1.1 407");
  Client s(addr);
  // Offers method 0 (no authentication) and method 2 (user and password). With users configured
  // the server must choose 2 although 0 is on offer.
  s.Send(Bytes({5, 2, 0, 2}));
  EXPECT_EQ(s.Read(2), Bytes({5, 2}));
}

const net::Certificate& TestCert() {
  // Built once and shared, so that every use sees the same matching certificate and key.
  static net::Certificate c = [] {
    auto r = net::ParseCert("", "");
    EXPECT_TRUE(r);
    return *r;
  }();
  return c;
}

// Returns stdout only. A command that fails silently gives an empty string, which the caller's
// comparison then reports.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// curl speaks TLS to the proxy itself (an HTTPS proxy), then plain HTTP to the origin inside.
TEST_F(MixedInbound, TlsListenerServesHttpAndSocks) {
  testing::Origin origin;
  tunnel_.redirect = origin.Endpoint();
  auto addr = Start(nullptr, &TestCert());
  // --proxy-insecure is needed because curl has no reason to trust the test certificate; -m 10
  // keeps a stuck proxy from hanging the test.
  auto body = Shell("curl -s -m 10 --proxy-insecure -x https://" + addr + " http://" +
                  origin.Endpoint().address().to_string() + ":" +
                  std::to_string(origin.Endpoint().port()) + "/x");
  EXPECT_EQ(body, "ok");

  // SOCKS5 inside TLS, with the engine's own TLS client.
  tunnel_.redirect.reset();  // echo
  auto got = runtime::RunSync([&]() -> constant::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    auto colon = addr.rfind(':');
    auto [ec] = co_await sock.async_connect(
        {asio::ip::make_address(addr.substr(0, colon)),
         static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)))},
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "connect: " + ec.message();
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_verify_mode(asio::ssl::verify_none);
    net::TlsConn c(std::make_unique<net::TcpConn>(std::move(sock)), ctx, net::TlsRole::Client);
    // Greeting, request and payload go out in one write without waiting for replies, so bytes read
    // ahead must survive each step from TLS to SOCKS to tunnel.
    std::string hello = Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}) + "echo me";
    if (!co_await c.Write(std::as_bytes(std::span(hello)))) co_return "write failed";
    std::string in;
    std::array<std::byte, 256> buf;
    // The 19 bytes are the 2-byte method choice, the 10-byte connect reply and the 7 bytes of
    // "echo me". One read may return fewer, hence the loop; substr(12) drops both replies.
    while (in.size() < 2 + 10 + 7) {
      auto n = co_await c.Read(buf);
      if (!n) co_return "read: " + n.error().Message();
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return in.substr(12);
  }());
  EXPECT_EQ(got, "echo me");
}

TEST_F(MixedInbound, ListenerSetupErrorsLeaveNothingOpen) {
  struct Case {
    const char* what;
    std::string cert, key, realityKey;
    const char* want;
  };
  const auto& c0 = TestCert();
  for (const auto& c : {
           Case{"reality with a certificate", c0.CertificatePEM, c0.PrivateKeyPEM, "k",
                "certificate is unavailable in reality"},
           Case{"bad reality key", "", "", "k", "decode private key: "},
           Case{"missing certificate file", "/nonexistent/cert.pem", "/nonexistent/key.pem", "",
                "/nonexistent/cert.pem"},
       }) {
    // A free port: bound and released at once.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // sa still has port 0 here, so the kernel picks one. getsockname then writes it back into sa,
    // which the probe below binds again.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    auth::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = addr;
    cfg.Certificate = c.cert;
    cfg.PrivateKey = c.key;
    cfg.RealityConfig.PrivateKey = c.realityKey;
    auto l = NewWithConfig(cfg, &tunnel_, {});
    ASSERT_FALSE(l) << c.what;
    EXPECT_NE(l.error().Message().find(c.want), std::string::npos)
        << c.what << ": " << l.error().Message();
    // The socket closes on its strand: give it a moment, then the port must be free.
    bool freed = false;
    // Up to 100 tries, 10 ms apart, allow about a second. On Linux SO_REUSEADDR does not let a
    // bind succeed beside a listening socket, so a listener left open would make every try fail.
    for (int i = 0; i < 100 && !freed; ++i) {
      int s2 = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(s2, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      freed = ::bind(s2, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(s2, 1) == 0;
      ::close(s2);
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed) << c.what << ": the port stayed bound";
  }
}

}  // namespace
}  // namespace veyra::listener::mixed
