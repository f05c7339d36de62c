#include "engine/listener/server/stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "engine/common/net/cert.h"
#include "engine/common/net/test_util.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/vmess/websocket.h"

namespace veyra::listener::server {
namespace {

using constant::StreamPtr;
using net::testing::Bytes;
namespace asio = boost::asio;

// Echoes every connection handed over by a transport.
Task<void> Echo(StreamPtr c) {
  std::byte buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await c->Write(std::span(buf, *n));
    if (!w) break;
  }
  c->Close();
}

struct Served {
  Sockets sockets;
  std::uint16_t port = 0;
};

std::unique_ptr<Served> Serve(const StreamOptions& opt) {
  auto s = StreamServer::New(opt);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  if (!s) return nullptr;
  auto out = std::make_unique<Served>();
  auto l = out->sockets.OpenTCP("127.0.0.1:0");
  EXPECT_TRUE(l);
  if (!l) return nullptr;
  out->port = (*l)->Addr()->AddrPort()->port();
  out->sockets.ServeTCP((*s)->Wrap(*l), (*s)->Serve(Echo));
  return out;
}

StreamOptions Transports() {
  StreamOptions o;
  o.WsPath = "/ws";
  o.GrpcServiceName = "svc";
  return o;
}

bool HaveNghttp() {
  if (std::system("command -v nghttp >/dev/null 2>&1") == 0) return true;
  if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
    ADD_FAILURE() << "nghttp (nghttp2-client) is required under CI";
  return false;
}

// The ":status" nghttp saw for one request (0 when it failed).
int NghttpStatus(const std::string& args) {
  std::string cmd = "nghttp -v " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  if (std::getenv("NGHTTP_DEBUG")) fprintf(stderr, "%s\n", out.c_str());
  auto i = out.find(":status: ");
  if (i == std::string::npos) return 0;
  return std::atoi(out.c_str() + i + 9);
}

Task<Result<StreamPtr>> Dial(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Error::New(ec.message()));
  co_return StreamPtr(std::make_unique<net::TcpConn>(std::move(s)));
}

// The status line of the answer to a plain HTTP/1.1 request.
Task<std::string> Http1(std::uint16_t port, std::string request) {
  auto c = co_await Dial(port);
  if (!c) co_return c.error().Message();
  (void)co_await (*c)->Write(Bytes(request));
  auto all = co_await net::testing::ReadAll(**c);
  co_return all.substr(0, all.find("\r\n"));
}

// Sends "ping" over a WebSocket with early data; returns what comes back.
Task<std::string> WsEcho(std::uint16_t port) {
  auto c = co_await Dial(port);
  if (!c) co_return "dial: " + c.error().Message();
  transport::vmess::WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(port);
  cfg.Path = "/ws?ed=2048";
  auto ws = co_await transport::vmess::StreamWebsocketConn(context::Context::Background(),
                                                           std::move(*c), cfg);
  if (!ws) co_return "upgrade: " + ws.error().Message();
  (void)co_await (*ws)->Write(Bytes("ping"));
  std::byte buf[16];
  auto n = co_await (*ws)->Read(buf);
  if (!n) co_return "read: " + n.error().Message();
  co_return net::testing::Text(std::span(buf, *n));
}

TEST(StreamServer, GrpcAndWebSocketOnOneTLSPort) {
  if (!HaveNghttp()) GTEST_SKIP() << "nghttp not installed";
  auto pair = net::ParseCert("", "");  // a fresh self-signed pair
  ASSERT_TRUE(pair);
  auto opt = Transports();
  opt.Certificate = pair->CertificatePEM;
  opt.PrivateKey = pair->PrivateKeyPEM;
  auto s = Serve(opt);
  ASSERT_TRUE(s);
  const auto base = "https://127.0.0.1:" + std::to_string(s->port);
  const std::string grpc = " -H 'content-type: application/grpc+proto'";
  EXPECT_EQ(NghttpStatus("-d /dev/null" + grpc + " " + base + "/svc/Tun"), 200);
  EXPECT_EQ(NghttpStatus(grpc + " " + base + "/svc/Tun"), 404);  // GET
  EXPECT_EQ(NghttpStatus("-d /dev/null " + base + "/svc/Tun"), 404);  // not gRPC
  EXPECT_EQ(NghttpStatus(base + "/other"), 404);
  EXPECT_EQ(NghttpStatus(base + "/ws"), 500);  // no upgrade over HTTP/2
}

TEST(StreamServer, ClearTextRoutesByThePreface) {
  auto s = Serve(Transports());
  ASSERT_TRUE(s);
  const auto port = s->port;
  auto echoed = runtime::RunSync(WsEcho(port));
  EXPECT_EQ(echoed, "ping");
  auto other = runtime::RunSync(Http1(port, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other, "HTTP/1.1 404 Not Found");
  auto sub = runtime::RunSync(Http1(port, "GET /ws/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(sub, "HTTP/1.1 404 Not Found");
  if (HaveNghttp()) {  // HTTP/2 with prior knowledge
    const auto base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(NghttpStatus("-d /dev/null -H 'content-type: application/grpc' " + base +
                           "/svc/Tun"),
              200);
    EXPECT_EQ(NghttpStatus(base + "/other"), 404);
  }
}

TEST(StreamServer, SetUpErrors) {
  auto pair = net::ParseCert("", "");
  ASSERT_TRUE(pair);
  StreamOptions both;
  both.Certificate = pair->CertificatePEM;
  both.PrivateKey = pair->PrivateKeyPEM;
  both.Reality.PrivateKey = "k";
  auto r = StreamServer::New(both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "certificate is unavailable in reality");

  StreamOptions relative;
  relative.WsPath = "ws";
  auto w = StreamServer::New(relative);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "ws-path \"ws\" does not begin with \"/\"");

  // One half of a pair loads no certificate.
  StreamOptions half;
  half.Certificate = pair->CertificatePEM;
  auto h = StreamServer::New(half);
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->HasSecurity());
  EXPECT_FALSE((*h)->HasTransport());
}

}  // namespace
}  // namespace veyra::listener::server
