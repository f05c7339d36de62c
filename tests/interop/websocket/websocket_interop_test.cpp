// The WebSocket transport against Debian's python3-websockets (echo server and client) and
// nginx as a TLS front that relays the upgrade to that server.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/vmess/websocket.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ci.h"

namespace veyra::transport::vmess {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using constant::StreamPtr;
using constant::Task;
using veyra::testing::FreePort;
using veyra::testing::InCI;
using veyra::testing::Nginx;
using veyra::testing::Peer;

// Runs the WebSocket code in both roles against foreign peers. As a client, EchoRound dials,
// upgrades and checks echoes, once straight to the Python server and once through nginx with TLS;
// as a server, AcceptLoop hands each socket to a ServeEcho coroutine that the Python client
// drives. The fixture writes both scripts into a directory of its own, and StartEcho must succeed
// before a test dials the echo port. EchoRound reports failures as text instead of asserting, so a
// test can expect "" or look for a particular error.
constexpr const char* kPython = "/usr/bin/python3";

// Echoes every message; "ping-me" makes it ping first and answer "pong-ok" once the pong came.
constexpr const char* kEchoServer = R"(import asyncio, sys, websockets
async def handler(ws, path=None):
    async for m in ws:
        if m == b"ping-me":
            await (await ws.ping(b"probe"))
            await ws.send(b"pong-ok")
        else:
            await ws.send(m)
async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), max_size=None,
                                compression=None):
        await asyncio.Future()
asyncio.run(main())
)";

// Sends messages of the frame-length edges and 1 MiB, checks each echo, pings, and sends early
// data as its offered subprotocol (which our server reads first).
constexpr const char* kClient = R"(import asyncio, sys, websockets
async def main():
    uri = "ws://127.0.0.1:%s/ws" % sys.argv[1]
    async with websockets.connect(uri, max_size=None, compression=None,
                                  subprotocols=["aGVsbG8"]) as ws:
        first = await ws.recv()
        assert first == b"hello", first
        for size in (1, 125, 126, 65535, 65536, 1 << 20):
            data = bytes(range(256)) * (size // 256) + bytes(range(size % 256))
            await ws.send(data)
            got = b""
            while len(got) < size:
                got += await ws.recv()
            assert got == data, (size, len(got))
        await (await ws.ping(b"abc"))
    print("ok")
asyncio.run(main())
)";

// Blocks the calling thread until the command closes its output, so whatever the command talks to
// must run on other threads. Trailing newlines and spaces are cut, which lets "ok\n" compare equal
// to "ok". The exit status is dropped and a failed popen gives "", so callers judge by the text
// alone.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class WebSocketInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running side by side from overwriting each
    // other's scripts and logs.
    dir_ = std::filesystem::temp_directory_path() /
           ("veyra-ws-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before an interpreter is started on it.
    std::ofstream(dir_ / "echo.py") << kEchoServer;
    std::ofstream(dir_ / "client.py") << kClient;
  }
  void TearDown() override {
    // The peer goes first because its script and log lie in the directory removed next. The
    // error_code overload keeps a failed removal from throwing out of TearDown.
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The python echo server; false when it does not come up.
  bool StartEcho(std::uint16_t port, std::string& why) {
    peer_ = std::make_unique<Peer>(
        std::vector<std::string>{kPython, (dir_ / "echo.py").string(), std::to_string(port)},
        dir_ / "echo.log");
    if (peer_->WaitListening(port)) return true;
    why = "python3-websockets echo server: " + peer_->Log();
    return false;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Peer> peer_;
};

Task<Result<StreamPtr>> Dial(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Error::FromCode(ec));
  co_return StreamPtr(std::make_unique<net::TcpConn>(std::move(s)));
}

// Dials, upgrades with `cfg`, then sends and checks a 1 MiB message in pieces of odd sizes and
// the ping round; "" when all went well.
Task<std::string> EchoRound(std::uint16_t port, WebsocketConfig cfg) {
  auto raw = co_await Dial(port);
  if (!raw) co_return "dial: " + raw.error().Message();
  // The raw connection is moved in, so from here on the socket is reached through `c`. With
  // cfg.TLS set, handshake errors come back from this call too and carry the "upgrade: " prefix.
  auto c = co_await StreamWebsocketConn(context::Context::Background(), std::move(*raw), cfg);
  if (!c) co_return "upgrade: " + c.error().Message();
  std::string data(1 << 20, '\0');
  // A period of 251 does not divide the power-of-two buffer sizes, so a block that is lost,
  // repeated or shifted by 16384 bytes changes the pattern instead of lining up with it.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  std::array<std::byte, 16384> buf;
  // Steps run 1, 4, 13, 40, 121 and so on up to 265720, which brings off to 398574; the next step
  // would be 797161 and is clamped to the 650002 bytes left. The clamp makes off land exactly on
  // data.size(), and off advances by the old step before the step grows.
  for (std::size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 + 1) {
    step = std::min(step, data.size() - off);
    auto w = co_await (*c)->Write(std::as_bytes(std::span(data.data() + off, step)));
    if (!w) co_return "write: " + w.error().Message();
    std::string got;
    // One echo may take several reads: `buf` holds 16384 bytes, so the last piece alone needs at
    // least 40.
    while (got.size() < step) {
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return "read: " + n.error().Message();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (got != data.substr(off, step)) co_return "echo differs at " + std::to_string(off);
  }
  const std::string ping = "ping-me";
  // The server compares with a bytes literal, so this has to arrive as a binary message; a text
  // message would simply be echoed as "ping-me" and fail the check below.
  co_await (*c)->Write(std::as_bytes(std::span(ping.data(), ping.size())));
  // Nothing in this function sends a pong. The answer can arrive only if the connection replies to
  // the server's ping by itself while this read is waiting.
  auto n = co_await (*c)->Read(buf);
  if (!n) co_return "read after ping: " + n.error().Message();
  std::string answer(reinterpret_cast<const char*>(buf.data()), *n);
  if (answer != "pong-ok") co_return "ping answer: " + answer;
  (*c)->Close();
  co_return "";
}

TEST_F(WebSocketInterop, OurClientToPythonServer) {
  std::uint16_t port = FreePort();
  std::string why;
  if (!StartEcho(port, why)) PEER_UNAVAILABLE(why);
  WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(port);
  cfg.Path = "/echo";
  EXPECT_EQ(runtime::RunSync(EchoRound(port, cfg)), "");
  cfg.Headers["X-Extra"] = {"1"};
  EXPECT_EQ(runtime::RunSync(EchoRound(port, cfg)), "");
}

// Our server half: upgrades every connection and echoes each read as one frame.
Task<void> ServeEcho(StreamPtr conn) {
  auto h = co_await ReadHead(*conn);
  if (!h) co_return;
  auto req = ParseRequestHead(h->first);
  if (!req) co_return;
  StreamResponseWriter w(std::move(conn), std::move(h->second));
  auto s = co_await StreamUpgradedWebsocketConn(w, *req);
  if (!s) co_return;
  std::array<std::byte, 32768> buf;
  for (;;) {
    // The first read yields the early data, which the client expects back before it sends a
    // message. Later a 1 MiB message comes back in at least 32 frames because `buf` holds 32768
    // bytes, hence the client's loop that collects pieces.
    auto n = co_await (*s)->Read(buf);
    if (!n) break;
    if (!co_await (*s)->Write(std::span(buf).first(*n))) break;
  }
}

// Holds the acceptor by reference, so the acceptor must outlive the loop's use of it. Closing it
// completes the pending accept with an error, which is how the loop ends.
Task<void> AcceptLoop(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    runtime::Spawn(s.get_executor(), ServeEcho(std::make_unique<net::TcpConn>(std::move(s))),
                   "ws echo");
  }
}

TEST_F(WebSocketInterop, PythonClientToOurServer) {
  if (!std::filesystem::exists(kPython) ||
      std::system((std::string(kPython) + " -c 'import websockets' 2>/dev/null").c_str()) != 0)
    PEER_UNAVAILABLE("/usr/bin/python3 with python3-websockets");
  auto ex = asio::make_strand(runtime::DefaultExecutor());
  // Port 0 lets the kernel pick a free port, read back below for the client's command line.
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(ex, AcceptLoop(acc), asio::detached);
  const auto port = acc.local_endpoint().port();
  // Standard error is merged in, so a failed assert in the script shows its traceback in the
  // mismatch with "ok".
  std::string out = Shell(std::string(kPython) + " " + (dir_ / "client.py").string() + " " +
                          std::to_string(port) + " 2>&1");
  EXPECT_EQ(out, "ok");
  asio::post(ex, [&] { acc.close(); });
  // The empty coroutine queues behind the close on the same strand. Waiting for it keeps `acc` in
  // scope until the posted lambda, which refers to it, has run.
  runtime::RunSync([]() -> Task<void> { co_return; }(), ex);
}

TEST_F(WebSocketInterop, TLSThroughNginxWithPinnedCertificate) {
  std::uint16_t echo = FreePort(), tls = FreePort();
  std::string why;
  if (!StartEcho(echo, why)) PEER_UNAVAILABLE(why);
  Nginx nginx;
  // nginx does not forward Upgrade and Connection by default, so both are set again for the
  // upstream, and the upgrade needs HTTP/1.1 on that side.
  std::string conf = "server { listen 127.0.0.1:" + std::to_string(tls) +
                     " ssl; ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem;\n"
                     " location / { proxy_pass http://127.0.0.1:" +
                     std::to_string(echo) +
                     "; proxy_http_version 1.1;\n"
                     "  proxy_set_header Upgrade $http_upgrade;\n"
                     "  proxy_set_header Connection \"upgrade\"; } }\n";
  if (!nginx.Start(conf, {{"127.0.0.1", tls}}, why)) PEER_UNAVAILABLE(why);
  std::string pin =
      Shell("openssl x509 -in " + nginx.CertFile() + " -noout -fingerprint -sha256 | cut -d= -f2");
  // A SHA-256 fingerprint is 32 bytes: 64 hex digits and 31 colons make 95 characters. Stopping
  // here separates an openssl problem from a failed handshake.
  ASSERT_EQ(pin.size(), 95u) << pin;

  WebsocketConfig cfg;
  cfg.Host = "localhost";
  cfg.Port = std::to_string(tls);
  cfg.Path = "/ws";
  cfg.TLS = true;
  TLSConfig t;
  t.Host = "localhost";
  t.FingerPrint = pin;
  t.NextProtos = {"http/1.1"};
  cfg.TLSConfig = t;
  EXPECT_EQ(runtime::RunSync(EchoRound(tls, cfg)), "");

  // The self-signed pair without the pin fails the chain check; a wrong pin fails as such.
  cfg.TLSConfig->FingerPrint.clear();
  auto plain = runtime::RunSync(EchoRound(tls, cfg));
  EXPECT_NE(plain.find("certificate verify failed"), std::string::npos) << plain;
  // 64 hex digits are a well-formed SHA-256 value, so the failure comes from the comparison and
  // not from parsing.
  cfg.TLSConfig->FingerPrint = std::string(64, 'a');
  auto wrong = runtime::RunSync(EchoRound(tls, cfg));
  EXPECT_NE(wrong.find("certificate fingerprints do not match"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace veyra::transport::vmess
