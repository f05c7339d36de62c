// The engine's side of bench/h2/h2_bench.sh, one role per process:
//   vless PORT TLS UUID_HEX TARGET_PORT   h2 (TLS 1 / h2c 0) to a VLESS h2 inbound; writes the
//                                         VLESS request for 127.0.0.1:TARGET_PORT with a GET of
//                                         /1g, reads the answer to its end
//   grpc PORT TARGET_PORT                 the same GET through one gRPC call (h2c)
//   grpc-server TARGET_PORT               gRPC server (h2c) relaying each call to the target;
//                                         prints its port
//   hold PORT TARGET_PORT N               N calls on one gRPC connection, each with one small
//                                         GET answered; prints the RSS growth, holds until killed
// The clients print "bytes=%zu cpu_s=%.3f secs=%.3f".
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/gun/gun.h"
#include "engine/transport/vmess/h2.h"
#include "engine/transport/vmess/tls.h"

namespace {

using namespace veyra;
namespace asio = boost::asio;
using constant::StreamPtr;
using constant::Task;

// Every client runs on one connection context, as an outbound dial from an accepted
// connection does; its sockets stay there.
Task<Result<StreamPtr>> DialPort(std::uint16_t port) {
  asio::ip::tcp::socket s(runtime::CurrentExecutor());
  // The tuple form returns a failed connect as `ec`, which becomes an error Result instead of an
  // exception.
  auto [ec] =
      co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                               asio::as_tuple(asio::use_awaitable_t<constant::Executor>()));
  if (ec) co_return Unexpected(Error::New(ec.message()));
  co_return StreamPtr(std::make_unique<net::TcpConn>(std::move(s)));
}

// With `close` set the server is asked to end the connection after its answer, which is how Fetch
// learns that the answer is complete. HoldOne passes false because its call has to stay open.
std::string Get(const std::string& path, bool close) {
  return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// The VLESS request (version 0, no addons, TCP to 127.0.0.1:port), then `payload`.
std::string VlessRequest(const std::string& uuidHex, std::uint16_t port,
                         const std::string& payload) {
  // The first byte is the protocol version, 0.
  std::string r(1, '\0');
  // Two hex digits make one byte, so "00ff" becomes 00 ff. The id is expected as 32 digits without
  // dashes, giving the 16 bytes VLESS puts here.
  for (std::size_t i = 0; i + 1 < uuidHex.size(); i += 2)
    r += char(std::stoi(uuidHex.substr(i, 2), nullptr, 16));
  // Length of the addons: none.
  r += '\0';
  // Command 1 is TCP.
  r += '\x01';
  // The port goes high byte first: 8080 is 0x1f90 and is sent as 1f 90.
  r += char(port >> 8);
  r += char(port & 0xff);
  // Address type 1 announces four bytes of IPv4.
  r += '\x01';
  // The length is given because the literal contains zero bytes; without it the string would end
  // after 0x7f.
  r += std::string("\x7f\0\0\x01", 4);
  return r + payload;
}

// Writes `req`, then reads to the end of the stream.
Task<Result<std::size_t>> Fetch(StreamPtr c, std::string req) {
  // `req` is a by-value parameter, so the bytes being written live in this coroutine's frame for
  // the whole call.
  auto w = co_await c->Write(std::as_bytes(std::span(req)));
  if (!w) co_return Unexpected(w.error());
  std::vector<std::byte> buf(64 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await c->Read(buf);
    // The end of the stream arrives as a failed Read, which is the only way out of the loop. The
    // total counts everything read, including the HTTP response head, so it is larger than the
    // body.
    if (!n) break;
    total += *n;
  }
  c->Close();
  co_return total;
}

// User plus system time of the whole process, all threads included, so work done on the runtime's
// threads is counted. Callers subtract an earlier reading.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the file word by word: the number follows the "VmRSS:" word and is in KiB. Returns 0 if
// the entry is not found.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == "VmRSS:") {
      f >> v;
      return v;
    }
  }
  return 0;
}

// Returns the exit code for main. Errors go to stderr, so stdout carries nothing but the result
// line. Both baselines are taken at the start of main, which puts dialling and any handshake
// inside the figures.
int Report(const Result<std::size_t>& n, double cpu0, std::chrono::steady_clock::time_point t0) {
  if (!n) {
    std::fprintf(stderr, "%s\n", n.error().Message().c_str());
    return 1;
  }
  std::chrono::duration<double> secs = std::chrono::steady_clock::now() - t0;
  std::printf("bytes=%zu cpu_s=%.3f secs=%.3f\n", *n, CpuSeconds() - cpu0, secs.count());
  return 0;
}

// Builds the stream from the bottom up: TCP, then TLS if asked for, then HTTP/2. Each layer takes
// ownership of the one below, so the caller holds only the outermost stream.
Task<Result<StreamPtr>> OpenH2(std::uint16_t port, bool tls) {
  auto raw = co_await DialPort(port);
  if (!raw) co_return Unexpected(raw.error());
  StreamPtr base = std::move(*raw);
  if (tls) {
    transport::vmess::TLSConfig tc;
    tc.Host = "localhost";
    tc.SkipCertVerify = true;
    // Only h2 is offered in ALPN, as the layer added next speaks nothing else.
    tc.NextProtos = {"h2"};
    auto t = co_await transport::vmess::StreamTLSConn(context::Context::Background(),
                                                      std::move(base), tc);
    if (!t) co_return Unexpected(t.error());
    base = std::move(*t);
  }
  transport::vmess::H2Config cfg{{"bench.test"}, "/vl"};
  co_return transport::vmess::StreamH2Conn(std::move(base), cfg);
}

std::shared_ptr<transport::gun::TransportWrap> GrpcClient(std::uint16_t port) {
  transport::gun::DialFunc dial = [port](const context::Context&, const std::string&,
                                         const std::string&) { return DialPort(port); };
  return transport::gun::NewHTTP2Client(std::move(dial), std::nullopt, "", std::nullopt);
}

// Both streams stay in this coroutine's frame until the relay finishes. If the target cannot be
// reached, the call is closed so that its client is not left waiting.
Task<void> RelayCall(StreamPtr call, std::uint16_t target) {
  auto out = co_await DialPort(target);
  if (!out) co_return call->Close();
  co_await net::Relay(*call, **out);
}

// The shared pointer keeps the acceptor alive for as long as the loop runs. All connections use
// the one handler, which opens a separate connection to the target for each gRPC call.
Task<void> Accept(std::shared_ptr<asio::ip::tcp::acceptor> acc, std::uint16_t target) {
  auto handler = transport::gun::NewServerHandler(
      "bench", [target](StreamPtr c) { return RelayCall(std::move(c), target); });
  for (;;) {
    // The new socket is bound to a connection executor and not to the acceptor's strand, so
    // serving it does not run on the strand that accepts.
    asio::ip::tcp::socket s(runtime::ConnectionExecutor());
    auto [ec] =
        co_await acc->async_accept(s, asio::as_tuple(asio::use_awaitable_t<constant::Executor>()));
    if (ec) co_return;
    // Taken before the socket is moved: in a single call expression the move could be evaluated
    // before get_executor.
    auto ex = s.get_executor();
    runtime::Spawn(ex, transport::gun::ServeH2(std::make_unique<net::TcpConn>(std::move(s)), handler),
                   "bench h2 conn");
  }
}

// One small GET answered through a new call; the call stays open.
Task<Result<StreamPtr>> HoldOne(std::shared_ptr<transport::gun::TransportWrap> t) {
  transport::gun::Config cfg{"bench", "bench.test", ""};
  auto c = transport::gun::StreamGunWithTransport(std::move(t), cfg);
  auto req = Get("/small", false);
  auto w = co_await c->Write(std::as_bytes(std::span(req)));
  if (!w) co_return Unexpected(w.error());
  std::string got;
  std::byte buf[4096];
  // The answer may arrive in several pieces, so the search covers all text so far. It looks for
  // the blank line ending the headers followed by the body "ok"; the target's /small has to answer
  // with a body starting that way.
  while (got.find("\r\n\r\nok") == std::string::npos) {
    auto n = co_await c->Read(buf);
    if (!n) co_return Unexpected(n.error());
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  // Returning the stream hands the open call to the caller, who decides how long it lives.
  co_return std::move(c);
}

}  // namespace

int main(int argc, char** argv) {
  // A role runs only if its argument count matches too; anything else falls through to the usage
  // line and exit code 2.
  std::string role = argc > 1 ? argv[1] : "";
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds();
  if (role == "vless" && argc == 6) {
    auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    auto req = VlessRequest(argv[4], static_cast<std::uint16_t>(std::atoi(argv[5])),
                            Get("/1g", true));
    // The values are passed as parameters, not captured, because a coroutine keeps its parameters
    // in its own frame, while captures live in the lambda object.
    auto run = [](std::uint16_t port, bool tls, std::string req) -> Task<Result<std::size_t>> {
      auto c = co_await OpenH2(port, tls);
      if (!c) co_return Unexpected(c.error());
      co_return co_await Fetch(std::move(*c), std::move(req));
    };
    // Blocks the main thread until the coroutine has finished on the connection executor.
    auto n = runtime::RunSync(run(port, std::string(argv[3]) == "1", std::move(req)),
                              runtime::ConnectionExecutor());
    return Report(n, cpu0, t0);
  }
  if (role == "grpc" && argc == 4) {
    auto run = [](std::uint16_t port) -> Task<Result<std::size_t>> {
      // `t` stays in the frame until Fetch is done, so the client transport outlives the call made
      // on it.
      auto t = GrpcClient(port);
      transport::gun::Config cfg{"bench", "bench.test", ""};
      auto c = transport::gun::StreamGunWithTransport(t, cfg);
      auto req = Get("/1g", true);
      co_return co_await Fetch(std::move(c), std::move(req));
    };
    auto n = runtime::RunSync(run(static_cast<std::uint16_t>(std::atoi(argv[2]))),
                              runtime::ConnectionExecutor());
    return Report(n, cpu0, t0);
  }
  if (role == "grpc-server" && argc == 3) {
    // Port 0 lets the system pick a free port, which is then read back and printed.
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(
        runtime::Runtime::Default().NewStrand(),
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", acc->local_endpoint().port());
    // Output to a pipe is buffered and this process does not exit by itself, so without the flush
    // a reader would keep waiting for the port.
    std::fflush(stdout);
    runtime::Spawn(acc->get_executor(),
                   Accept(acc, static_cast<std::uint16_t>(std::atoi(argv[2]))), "bench accept");
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
  }
  if (role == "hold" && argc == 5) {
    auto t = GrpcClient(static_cast<std::uint16_t>(std::atoi(argv[2])));
    int n = std::atoi(argv[4]);
    // The first call dials; its cost is the connection's, not a call's.
    std::vector<StreamPtr> held;
    // One executor and one client are used for all calls, so that they share a connection.
    auto ex = runtime::ConnectionExecutor();
    auto first = runtime::RunSync(HoldOne(t), ex);
    if (!first) return Report(Unexpected(first.error()), cpu0, t0);
    held.push_back(std::move(*first));
    // Measured after the first call, so the connection's own memory is already in the baseline.
    long rss0 = RssKiB();
    // Starts at 1 because the first call is already held: n more are opened, which matches the
    // division by n below. For example, growth from 20000 to 28000 KiB over 1000 calls prints
    // 8.00. N has to be at least 1.
    for (int i = 1; i <= n; ++i) {
      auto c = runtime::RunSync(HoldOne(t), ex);
      if (!c) {
        std::fprintf(stderr, "call %d: %s\n", i, c.error().Message().c_str());
        return 1;
      }
      // Keeping the stream keeps the call open; dropping it would take its memory out of the
      // measurement.
      held.push_back(std::move(*c));
    }
    long rss1 = RssKiB();
    std::printf("calls=%d rss0_kib=%ld rss1_kib=%ld per_call_kib=%.2f\n", n, rss0, rss1,
                double(rss1 - rss0) / n);
    std::fflush(stdout);
    for (;;) pause();
  }
  std::fprintf(stderr, "usage: see the head of h2_peer.cpp\n");
  return 2;
}
