// The gRPC tunnel client against a python3-grpcio server (run by /usr/bin/python3), in clear
// text and over TLS, and its ALPN check against openssl s_server; the HTTP/2 transport against a
// python3-h2 server and v2ray (VLESS h2 inbound, and the disguise at its tcp "http" header); the
// gRPC server handler against grpcio and nghttp.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/common/net/cert.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/gun/gun.h"
#include "engine/transport/vmess/h2.h"
#include "engine/transport/vmess/http.h"
#include "tests/support/ci.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/script_server.h"

// Each test puts a peer on a loopback port, opens a tunnel stream to it through the engine, pushes
// bytes through and compares what comes back, in some cases also with what the peer printed.
// Network coroutines run on the process-wide default Runtime while the test thread blocks in
// RunSync or Shell. DialPort makes the client connections and counts them, which lets a test tell
// a reused connection from a new one. H2Server hosts the engine's own handler for the server
// tests. External peers must be listening before the first dial, and when one cannot be started
// the test reports it as unavailable.
extern char** environ;

namespace veyra::transport::gun {
namespace {

using namespace std::chrono_literals;
using constant::StreamPtr;
using constant::Task;
using veyra::testing::InCI;
namespace asio = boost::asio;

// GoogleTest calls TearDown after the last test, so the shared runtime stops before static objects
// are destroyed. The registration below runs during static initialisation, ahead of the test run,
// and GoogleTest owns and deletes the object.
class StopRuntime : public ::testing::Environment {
 public:
  void TearDown() override { runtime::Runtime::Default().Stop(); }
};
::testing::Environment* const kStopRuntime = ::testing::AddGlobalTestEnvironment(new StopRuntime);

// The counter goes up before the connect, so failed attempts count as well. The socket gets a
// strand of its own, which keeps its handlers from running at the same time on several runtime
// threads.
Task<Result<StreamPtr>> DialPort(std::uint16_t port, std::shared_ptr<std::atomic<int>> dials) {
  ++*dials;
  asio::ip::tcp::socket s(runtime::Runtime::Default().NewStrand());
  auto [ec] =
      co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                               asio::as_tuple(asio::use_awaitable_t<constant::Executor>()));
  // The system's message text becomes the error, and the dead-server test expects it to reach both
  // Read and Write.
  if (ec) co_return Unexpected(Error::New(ec.message()));
  co_return StreamPtr(std::make_unique<net::TcpConn>(std::move(s)));
}

// The context and both address strings are ignored: whatever host the client asks for, the
// connection goes to `port` on loopback. Names such as grpc.test therefore never need resolving.
DialFunc Dialer(std::uint16_t port, std::shared_ptr<std::atomic<int>> dials) {
  return [port, dials](const context::Context&, const std::string&, const std::string&) {
    return DialPort(port, dials);
  };
}

// The payload is taken by value so that the coroutine frame owns the bytes across its suspensions.
// The write finishes before the first read, and reads go on until as many bytes are back as were
// sent: 100000 bytes take at least 25 reads of 4096. A stream that ends early gives an error, not
// a short string.
Task<Result<std::string>> Echo(constant::Stream& c, std::string payload) {
  auto w = co_await c.Write(std::as_bytes(std::span(payload)));
  if (!w) co_return Unexpected(w.error());
  std::string got;
  std::byte buf[4096];
  while (got.size() < payload.size()) {
    auto n = co_await c.Read(buf);
    if (!n) co_return Unexpected(n.error());
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

// Declare it before the peer that uses the files: locals are destroyed in reverse, so the
// directory is then removed after the peer has stopped. The process id in its name keeps
// concurrent runs apart.
struct CertFiles {
  std::filesystem::path dir, cert, key;
  CertFiles() {
    dir = std::filesystem::temp_directory_path() / ("veyra-grpc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto c = net::ParseCert("", "");
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::ofstream(cert) << c->CertificatePEM;
    std::ofstream(key) << c->PrivateKeyPEM;
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }
};

TEST(GrpcInterop, EchoInClearTextAndTLSTwoCallsOneConnection) {
  CertFiles certs;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "h2c");
    std::vector<std::string> extra = {"Svc"};
    if (tls) extra = {"Svc", "--tls", certs.cert.string(), certs.key.string()};
    veyra::testing::ScriptServer srv(VEYRA_GRPC_SERVER, extra);
    auto port = srv.Port();
    if (port == 0) PEER_UNAVAILABLE("python3-grpcio server did not start");
    auto dials = std::make_shared<std::atomic<int>>(0);
    std::optional<vmess::TLSConfig> tc;
    if (tls) {
      // An empty `tc` means clear text, so the config is filled for the TLS pass alone. The test
      // certificate has no CA behind it, hence the skipped verification, and h2 is offered because
      // the transport insists on it in ALPN.
      tc.emplace();
      tc->Host = "grpc.test";
      tc->SkipCertVerify = true;
      tc->NextProtos = {"h2"};
    }
    // Both calls below must go through this one client object, since it is what holds the
    // connection they share.
    auto t = NewHTTP2Client(Dialer(port, dials), tc, "", std::nullopt);
    Config cfg{"Svc", "grpc.test", ""};
    auto a = StreamGunWithTransport(t, cfg);
    // Larger than HTTP/2's default flow-control window (65535 bytes) and default maximum frame
    // (16384), so the echo exercises splitting and window updates as well as a single small
    // message would not.
    std::string big(100000, 'q');
    auto r = runtime::RunSync(Echo(*a, big));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, big);
    // Opened while the first call is still open, so the two are streams side by side on the
    // connection.
    auto b = StreamGunWithTransport(t, cfg);
    r = runtime::RunSync(Echo(*b, "second call"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "second call");
    EXPECT_EQ(dials->load(), 1);
    // Both calls came over the one connection (one peer address).
    auto calls = srv.WaitLines("call ", 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], calls[1]);
    a->Close();
    b->Close();
  }
}

TEST(GrpcInterop, DeadServerFailsReadAndWriteWithTheDialError) {
  std::uint16_t port;
  {
    // Binding to port 0 yields a free port, and leaving the block closes the listener again, so a
    // connection to that port is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
  }
  auto t = NewHTTP2Client(Dialer(port, std::make_shared<std::atomic<int>>(0)), std::nullopt, "",
                          std::nullopt);
  auto c = StreamGunWithTransport(t, Config{});
  // The coroutine gets the stream as a reference parameter and captures nothing. RunSync blocks
  // until it is done, so the reference stays valid throughout.
  auto res = runtime::RunSync([](constant::Stream& c) -> Task<std::pair<std::string, std::string>> {
    std::byte buf[16];
    auto w = co_await c.Write(std::as_bytes(std::span("x", 1)));
    auto r = co_await c.Read(buf);
    // An empty string stands for success, so the first check below is needed: without it two
    // successes would also compare equal.
    co_return std::pair{w ? "" : w.error().Message(), r ? "" : r.error().Message()};
  }(*c));
  EXPECT_NE(res.first, "");
  EXPECT_EQ(res.first, res.second);
}

TEST(GrpcInterop, ReadDeadlineClosesTheCall) {
  veyra::testing::ScriptServer srv(VEYRA_GRPC_SERVER, {"GunService"});
  auto port = srv.Port();
  if (port == 0) PEER_UNAVAILABLE("python3-grpcio server did not start");
  auto t = NewHTTP2Client(Dialer(port, std::make_shared<std::atomic<int>>(0)), std::nullopt, "",
                          std::nullopt);
  auto c = StreamGunWithTransport(t, Config{"", "h", ""});
  // A full echo first proves that the call is up, so the failure below comes from the deadline and
  // not from dialling.
  ASSERT_TRUE(runtime::RunSync(Echo(*c, "warm")));
  auto start = std::chrono::steady_clock::now();
  // Nothing more was sent, so the echo server has nothing to return and the read can end only with
  // an error. `start` is taken before the deadline is set, which makes 1 s a firm lower bound for
  // the elapsed time.
  c->SetReadDeadline(start + 1s);
  auto r = runtime::RunSync([](constant::Stream& c) -> Task<Result<std::size_t>> {
    std::byte buf[16];
    co_return co_await c.Read(buf);
  }(*c));
  EXPECT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST(GrpcInterop, TLSPeerWithoutH2IsRefused) {
  CertFiles certs;
  std::uint16_t port;
  {
    // Picks a free port by binding and releasing it, because openssl needs the number on its
    // command line.
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
  }
  veyra::testing::Peer peer(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       certs.cert.string(), "-key", certs.key.string(), "-alpn", "http/1.1", "-quiet"},
      certs.dir / "s_server.log");
  if (!peer.WaitListening(port)) PEER_UNAVAILABLE("openssl s_server did not start");
  vmess::TLSConfig tc;
  tc.Host = "grpc.test";
  tc.SkipCertVerify = true;
  // Offering http/1.1 as well lets the handshake succeed with the one protocol the server knows.
  // The refusal then has to come from the client's own check of the negotiated protocol, which the
  // exact message below confirms.
  tc.NextProtos = {"h2", "http/1.1"};
  auto t =
      NewHTTP2Client(Dialer(port, std::make_shared<std::atomic<int>>(0)), tc, "", std::nullopt);
  auto c = StreamGunWithTransport(t, Config{});
  // Nothing is written first: the read by itself has to report the failed connection setup.
  auto r = runtime::RunSync([](constant::Stream& c) -> Task<Result<std::size_t>> {
    std::byte buf[16];
    co_return co_await c.Read(buf);
  }(*c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
}

TEST(H2Interop, PutWithIdentityOverEveryHostAndEcho) {
  veyra::testing::ScriptServer srv(VEYRA_H2_SERVER, {});
  auto port = srv.Port();
  if (port == 0) PEER_UNAVAILABLE("python3-h2 server did not start");
  const std::vector<std::string> hosts = {"a.test", "b.test", "c.test"};
  auto dials = std::make_shared<std::atomic<int>>(0);
  // Each round opens a new connection, since the host is chosen per connection. If the choice is
  // even among three hosts, the chance that 40 rounds miss one of them is about 3 * (2/3)^40,
  // below one in a million.
  for (int i = 0; i < 40; ++i) {
    auto raw = runtime::RunSync(DialPort(port, dials));
    ASSERT_TRUE(raw);
    auto c = vmess::StreamH2Conn(std::move(*raw), vmess::H2Config{hosts, "/h2path"});
    ASSERT_TRUE(c);
    auto r = runtime::RunSync(Echo(**c, "ping " + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "ping " + std::to_string(i));
    (*c)->Close();
  }
  std::set<std::string> seen;
  auto reqs = srv.WaitLines("request ", 40);
  ASSERT_EQ(reqs.size(), 40u);
  // The server reports one line per request, with the fields in the order read here: method,
  // authority, path, encoding.
  for (const auto& l : reqs) {
    std::istringstream in(l);
    std::string method, authority, path, encoding;
    in >> method >> authority >> path >> encoding;
    EXPECT_EQ(method, "PUT");
    EXPECT_EQ(path, "/h2path");
    EXPECT_EQ(encoding, "identity");
    seen.insert(authority);
  }
  // Comparing whole sets fails both when a configured host was never used and when an authority
  // outside the list appeared.
  EXPECT_EQ(seen, std::set<std::string>(hosts.begin(), hosts.end()));
}

// A loopback HTTP/2 server running `h` on every accepted connection.
class H2Server {
 public:
  // This acceptor constructor binds and listens, so Port() is valid at once and early clients wait
  // in the kernel's queue. The accept coroutine shares ownership of the acceptor and so does not
  // depend on the lifetime of this object.
  explicit H2Server(net::http2::Handler h)
      : acc_(std::make_shared<asio::ip::tcp::acceptor>(
            runtime::Runtime::Default().NewStrand(),
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    runtime::Spawn(acc_->get_executor(), Accept(acc_, std::move(h)), "test h2 accept");
  }
  // An Asio acceptor must not be used from two threads at once, so it is closed on its own strand.
  // The lambda's copy of the pointer keeps it alive until then. The pending accept fails and ends
  // the loop; connections already accepted are left running.
  ~H2Server() {
    asio::dispatch(acc_->get_executor(), [a = acc_] { a->close(); });
  }
  std::uint16_t Port() const { return acc_->local_endpoint().port(); }

 private:
  static Task<void> Accept(std::shared_ptr<asio::ip::tcp::acceptor> acc, net::http2::Handler h) {
    for (;;) {
      // A new strand per connection lets connections proceed independently of each other and of
      // the accept loop.
      asio::ip::tcp::socket s(runtime::Runtime::Default().NewStrand());
      auto [ec] = co_await acc->async_accept(
          s, asio::as_tuple(asio::use_awaitable_t<constant::Executor>()));
      if (ec) co_return;
      auto ex = s.get_executor();
      // `h` is passed without a move because the next connection needs it too.
      runtime::Spawn(ex, ServeH2(std::make_unique<net::TcpConn>(std::move(s)), h), "test h2 conn");
    }
  }
  std::shared_ptr<asio::ip::tcp::acceptor> acc_;
};

// Owns the stream for the length of the call. The end of the request is reported as a failed read,
// and returning then ends the call from the server's side.
Task<void> EchoHandler(StreamPtr c) {
  std::byte buf[8192];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (!co_await c->Write(std::span(buf).first(*n))) co_return;
  }
}

// Captures standard output alone, so callers that want error text add 2>&1. The exit status is
// dropped: a failed popen and a command without output both give "", which is what the `command
// -v` checks rely on.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(GunServer, GrpcioClientEchoesThroughTheHandler) {
  H2Server srv(NewServerHandler("Svc", [](StreamPtr c) { return EchoHandler(std::move(c)); }));
  // The three words are separate arguments, yet the expected line has them joined, so their order
  // and completeness are both checked. The test thread blocks here while the runtime's threads
  // serve the call.
  auto out = Shell("/usr/bin/python3 " VEYRA_GRPC_CLIENT " " + std::to_string(srv.Port()) +
                   " Svc hello grpc world 2>&1");
  if (out.find("ModuleNotFoundError") != std::string::npos)
    PEER_UNAVAILABLE("python3-grpcio is missing");
  EXPECT_NE(out.find("echo hellogrpcworld"), std::string::npos) << out;
}

// A relay whose target closed first half-closes the call: the client reads the answer, then
// the end of the call, while its own side may still send.
TEST(GunServer, CloseWriteEndsTheResponseAndKeepsTheRequestOpen) {
  // Shared because the handler runs on runtime threads and its copies must all reach the same
  // promise. A promise takes one value, so the test makes a single call.
  auto got = std::make_shared<std::promise<std::string>>();
  auto handler = [got](StreamPtr c) -> Task<void> {
    (void)co_await c->Write(std::as_bytes(std::span("bye", 3)));
    EXPECT_TRUE(c->CloseWrite());
    std::string in;
    std::byte buf[64];
    // Runs on after CloseWrite until the client closes its side, collecting "hi" and the later
    // "!".
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      in.append(reinterpret_cast<const char*>(buf), *n);
    }
    got->set_value(in);
  };
  // A coroutine lambda reads its captures through the closure object and not from its frame, so
  // `handler` must outlive a running call. The wrapper holds it by value for that reason.
  H2Server srv(NewServerHandler("svc", [handler](StreamPtr c) { return handler(std::move(c)); }));
  auto t = NewHTTP2Client(Dialer(srv.Port(), std::make_shared<std::atomic<int>>(0)), std::nullopt,
                          "", std::nullopt);
  auto c = StreamGunWithTransport(t, Config{"svc", "h", ""});
  auto r = runtime::RunSync([](constant::Stream& c) -> Task<Result<std::string>> {
    auto w = co_await c.Write(std::as_bytes(std::span("hi", 2)));
    if (!w) co_return Unexpected(w.error());
    std::string out;
    std::byte buf[64];
    // The loop leaves on the first failed read, which here is the end of the response after "bye".
    for (;;) {
      auto n = co_await c.Read(buf);
      if (!n) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    // The call's request side is still open after the response ended.
    auto more = co_await c.Write(std::as_bytes(std::span("!", 1)));
    if (!more) co_return Unexpected(more.error());
    co_return out;
  }(*c));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "bye");
  // Closing ends the request side, which is what lets the handler leave its loop and fulfil the
  // promise.
  c->Close();
  auto f = got->get_future();
  // The bounded wait turns a handler that never finishes into a failed test instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "hi!");
}

TEST(GunServer, NghttpRequestsServedOrFallBack) {
  if (Shell("command -v nghttp").empty()) PEER_UNAVAILABLE("nghttp (nghttp2-client) is missing");
  // Keeps the stream alive after the handler has returned, so that the test can try to write to a
  // finished call.
  auto kept = std::make_shared<StreamPtr>();
  auto handler = [kept](StreamPtr c) -> Task<void> {
    *kept = std::move(c);  // the handler returns; the call must refuse writes from now on
    // The co_return makes this lambda a coroutine; with no await in it, a call ends as soon as the
    // stream is stored.
    co_return;
  };
  H2Server srv(NewServerHandler("svc", [handler](StreamPtr c) { return handler(std::move(c)); }));
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/svc/Tun";
  struct Case {
    std::string args;
    std::string status;
  };
  // With -d nghttp sends a POST, here with an empty body; without it, a GET. Only the POST with a
  // gRPC content type may reach the handler, and the other two must get the 404 fallback.
  const Case cases[] = {
      {"-H 'content-type: application/grpc+proto' -d /dev/null", "200"},
      {"", "404"},  // GET
      {"-H 'content-type: text/plain' -d /dev/null", "404"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args);
    // -v makes nghttp print the received header fields, where the status and the grpc-status
    // trailer are looked up.
    auto out = Shell("nghttp -v " + tc.args + " " + url + " 2>&1");
    EXPECT_NE(out.find(":status: " + tc.status), std::string::npos) << out;
    if (tc.status == "200") EXPECT_NE(out.find("grpc-status: 0"), std::string::npos) << out;
  }
  // Filled by the first case, since the 404 cases never run the handler. Writing to that stream
  // must fail with an error, not reach a call that is over.
  ASSERT_TRUE(*kept);
  auto w = runtime::RunSync((*kept)->Write(std::as_bytes(std::span("late", 4))));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "use of closed network connection");
}

// The VLESS request for a TCP target on 127.0.0.1 (no addons), followed by `payload`.
std::string VlessRequest(std::uint16_t port, const std::string& payload) {
  // The header is 26 bytes: version (1), user id (16), addon length (1), command (1), port (2),
  // address type (1) and IPv4 address (4). The payload follows with no separator.
  std::string r(1, '\0');
  // The same id as in the clients list of both v2ray configurations; a mismatch would get the
  // request rejected. The explicit length matters because the last byte is zero, and a plain C
  // string would stop before it.
  r += std::string("\x11\x22\x33\x44\x55\x66\x47\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00", 16);
  r += '\0';    // no addons
  r += '\x01';  // TCP
  // The port goes high byte first: 8080 is 0x1F90 and is sent as 1F 90.
  r += char(port >> 8);
  r += char(port & 0xff);
  r += '\x01';  // IPv4
  r += std::string("\x7f\0\0\x01", 4);
  return r + payload;
}

TEST(H2Interop, VlessOverH2ToV2rayReachesNginxInTLSAndClearText) {
  if (Shell("command -v v2ray").empty()) PEER_UNAVAILABLE("v2ray is missing");
  veyra::testing::Nginx nginx;
  auto webPort = veyra::testing::FreePort();
  nginx.Write("www/index.html", "hello from nginx");
  std::string why;
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(webPort) + "; root $DIR/www; }",
                   {{"127.0.0.1", webPort}}, why))
    PEER_UNAVAILABLE(why);
  // Nginx serves both passes, while v2ray is started anew with a configuration for each.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "h2c");
    auto port = veyra::testing::FreePort();
    // Both variants end with a comma because the text is spliced in ahead of "httpSettings".
    std::string security =
        tls ? R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
                  nginx.CertFile() + R"(", "keyFile": ")" + nginx.KeyFile() + R"("}]},)"
            : R"("security": "none",)";
    // The freedom outbound connects straight to the target named in the VLESS request, which is
    // how the bytes reach nginx. The path and host must match the H2Config used further down.
    std::string conf = R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" +
                       std::to_string(port) + R"(,
        "protocol": "vless",
        "settings": {"clients": [{"id": "11223344-5566-4788-99aa-bbccddeeff00"}], "decryption": "none"},
        "streamSettings": {"network": "h2", )" +
                       security + R"(
          "httpSettings": {"path": "/vl", "host": ["v.test"]}}}],
      "outbounds": [{"protocol": "freedom"}]})";
    // A file name per mode keeps the configurations and logs of the two passes apart; the log name
    // is derived from the same stem.
    auto confFile = nginx.Dir() / (std::string("v2ray-") + (tls ? "tls" : "h2c") + ".json");
    std::ofstream(confFile) << conf;
    veyra::testing::Peer v2ray({"v2ray", "-config", confFile.string()},
                               nginx.Dir() / (confFile.stem().string() + ".log"));
    if (!v2ray.WaitListening(port))
      PEER_UNAVAILABLE("v2ray did not start: " + nginx.Read(confFile.stem().string() + ".log"));
    auto raw = runtime::RunSync(DialPort(port, std::make_shared<std::atomic<int>>(0)));
    ASSERT_TRUE(raw);
    StreamPtr base = std::move(*raw);
    // The layers go from the inside out: TLS takes over the TCP stream first, then HTTP/2 takes
    // over the result. In clear text HTTP/2 runs directly on TCP.
    if (tls) {
      vmess::TLSConfig tc;
      tc.Host = "localhost";
      tc.SkipCertVerify = true;
      tc.NextProtos = {"h2"};
      auto t = runtime::RunSync(
          vmess::StreamTLSConn(context::Context::Background(), std::move(base), tc));
      ASSERT_TRUE(t) << t.error().Message();
      base = std::move(*t);
    }
    auto c = vmess::StreamH2Conn(std::move(base), vmess::H2Config{{"v.test"}, "/vl"});
    ASSERT_TRUE(c);
    auto got =
        runtime::RunSync([](constant::Stream& c, std::string req) -> Task<Result<std::string>> {
          auto w = co_await c.Write(std::as_bytes(std::span(req)));
          if (!w) co_return Unexpected(w.error());
          std::string out;
          std::byte buf[4096];
          // The answer may arrive in several pieces, so the text is searched for in everything
          // read so far and may span two reads. If the stream ends first, the read's error is
          // returned and the test prints v2ray's log.
          while (out.find("hello from nginx") == std::string::npos) {
            auto n = co_await c.Read(buf);
            if (!n) co_return Unexpected(n.error());
            out.append(reinterpret_cast<const char*>(buf), *n);
          }
          co_return out;
        }(**c, VlessRequest(webPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    ASSERT_TRUE(got) << got.error().Message() << "\n"
                     << nginx.Read(confFile.stem().string() + ".log");
    // The VLESS response header (version 0, no addons) comes first.
    EXPECT_EQ(got->substr(0, 2), std::string("\0\0", 2));
    EXPECT_NE(got->find("HTTP/1.1 200"), std::string::npos);
    (*c)->Close();
  }
}

TEST(DisguiseInterop, VlessBehindTheHttpHeaderOfV2rayTcpReachesNginx) {
  if (Shell("command -v v2ray").empty()) PEER_UNAVAILABLE("v2ray is missing");
  veyra::testing::Nginx nginx;
  auto webPort = veyra::testing::FreePort();
  nginx.Write("www/index.html", "hello from nginx");
  std::string why;
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(webPort) + "; root $DIR/www; }",
                   {{"127.0.0.1", webPort}}, why))
    PEER_UNAVAILABLE(why);
  auto port = veyra::testing::FreePort();
  // The inbound is plain TCP whose streams open with an HTTP/1.1 style header. The path in its
  // request settings is the one the client is given below.
  std::string conf = R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" +
                     std::to_string(port) + R"(,
      "protocol": "vless",
      "settings": {"clients": [{"id": "11223344-5566-4788-99aa-bbccddeeff00"}], "decryption": "none"},
      "streamSettings": {"network": "tcp", "tcpSettings": {"header": {"type": "http",
        "request": {"path": ["/d"]}}}}}],
    "outbounds": [{"protocol": "freedom"}]})";
  auto confFile = nginx.Dir() / "v2ray-http.json";
  std::ofstream(confFile) << conf;
  veyra::testing::Peer v2ray({"v2ray", "-config", confFile.string()},
                             nginx.Dir() / "v2ray-http.log");
  if (!v2ray.WaitListening(port))
    PEER_UNAVAILABLE("v2ray did not start: " + nginx.Read("v2ray-http.log"));
  auto raw = runtime::RunSync(DialPort(port, std::make_shared<std::atomic<int>>(0)));
  ASSERT_TRUE(raw);
  // Takes over the raw TCP stream and, unlike StreamH2Conn, returns the new stream directly, with
  // no result to check. The disguise headers are handled inside its Read and Write.
  auto c = vmess::StreamHTTPConn(std::move(*raw), {"", "server.test", {"/d"}, {}});
  auto got =
      runtime::RunSync([](constant::Stream& c, std::string req) -> Task<Result<std::string>> {
        auto w = co_await c.Write(std::as_bytes(std::span(req)));
        if (!w) co_return Unexpected(w.error());
        std::string out;
        std::byte buf[4096];
        // Reads until the page text has arrived, since response headers and body may come
        // separately. What is collected starts with the first byte the disguise layer lets
        // through, which the checks below depend on.
        while (out.find("hello from nginx") == std::string::npos) {
          auto n = co_await c.Read(buf);
          if (!n) co_return Unexpected(n.error());
          out.append(reinterpret_cast<const char*>(buf), *n);
        }
        co_return out;
      }(*c, VlessRequest(webPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  ASSERT_TRUE(got) << got.error().Message() << "\n" << nginx.Read("v2ray-http.log");
  // The disguise's response head is gone: the VLESS response header comes first.
  EXPECT_EQ(got->substr(0, 2), std::string("\0\0", 2));
  EXPECT_NE(got->find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace veyra::transport::gun
