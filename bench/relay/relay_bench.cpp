// Relay throughput and connection rate on loopback: a raw socket copy (the machine's limit), the
// relay between two TCP pairs (splice), the relay through one wrapper layer (pooled buffers) and,
// when bench/relay.sh started it, haproxy relaying the same path.
//   VEYRA_HAPROXY_STREAM=host:port  haproxy frontend whose backend is VEYRA_SINK_PORT
//   VEYRA_HAPROXY_ECHO=host:port    haproxy frontend whose backend is VEYRA_ECHO_PORT
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using veyra::net::Task;
using namespace asio::experimental::awaitable_operators;

// Pushes bulk data or short exchanges through a choice of loopback TCP paths and reports the rate.
// Throughput builds a chain from Source to Sink, with RelayOne between them on the relay paths,
// and sends kTotal bytes along a new chain in each iteration. ConnectionsPerSecond keeps one
// EchoServer, fronted by RelayServer on the relay path, and lets parallel workers connect,
// exchange kExchange bytes each way and close. Load generators and servers run on strands of Rt(),
// relays on the connection executor, and the benchmark thread mainly starts coroutines and waits
// for their futures.
constexpr std::size_t kTotal = std::size_t(1) << 30;  // 1 GiB per run
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kExchange = 1024;

// A function static, built on the first call and then shared by all benchmarks in the process.
veyra::runtime::Runtime& Rt() {
  static veyra::runtime::Runtime rt(4);
  return rt;
}
// Each call makes a new strand. Work on one strand never overlaps, so a socket used only there
// needs no lock, while separate strands can run at the same time.
asio::any_io_executor Strand() { return Rt().NewStrand(); }
// The relay runs where the engine runs its connections: single-threaded contexts of its own,
// apart from the load generators, as haproxy has its own process.
asio::any_io_executor RelayStrand() {
  return asio::make_strand(veyra::runtime::ConnectionExecutor());
}

// Blocks the calling thread until the coroutine ends and rethrows what it threw. Call it from a
// thread that doesn't serve ex: waiting on the one thread that could run t would never end.
template <class T>
T Run(asio::any_io_executor ex, asio::awaitable<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

tcp::endpoint Loopback(unsigned short port = 0) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// An unset variable gives a default endpoint, whose port 0 the callers take to mean that haproxy
// isn't running. The split is at the last colon, and the part before it must be a numeric address,
// since make_address looks up no names.
tcp::endpoint FromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  std::string s(v);
  auto colon = s.rfind(':');
  return tcp::endpoint(asio::ip::make_address(s.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(s.substr(colon + 1))));
}

// Returns 0 for an unset variable, which makes the acceptor bind a port chosen by the system.
unsigned short PortFromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? static_cast<unsigned short>(std::atoi(v)) : 0;
}

Task<void> Source(tcp::socket s, std::size_t total) {
  std::vector<char> buf(kChunk, 'x');
  while (total > 0) {
    // Only the last write can be shorter than kChunk. With kTotal there is no remainder: 1 GiB is
    // 4096 writes of 256 KiB.
    std::size_t k = std::min(total, buf.size());
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf.data(), k),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total -= n;
  }
  boost::system::error_code ec;
  // Closes only the sending half. The far side then sees the end of the stream, which is what
  // stops Sink, while this socket can still read and so wait for the peer's close.
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Wait for the far side to finish so the run ends when every byte arrived.
  char b[1];
  co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
}

// Counts bytes until a read fails. The normal end of the stream is such a failure, and a reset
// ends the loop the same way; Throughput tells them apart by comparing the count with kTotal.
Task<std::size_t> Sink(tcp::socket s) {
  std::vector<char> buf(kChunk);
  std::size_t got = 0;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  co_return got;
}

// A layer that never lets the relay pass: it has to read and write through buffers.
class Opaque : public veyra::net::StreamWrapper {
 public:
  using Base = veyra::net::StreamWrapper;
  using Base::Base;
};

// One client connection through a relay that accepts on `front` and dials `back`.
Task<void> RelayOne(tcp::acceptor& front, tcp::endpoint back, bool wrap) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket in(ex), out(ex);
  // The acceptor has been listening since it was constructed, so a client that connects before
  // this coroutine runs waits in the backlog and isn't refused.
  co_await front.async_accept(in, asio::use_awaitable);
  co_await out.async_connect(back, asio::use_awaitable);
  veyra::constant::StreamPtr l = std::make_unique<veyra::net::TcpConn>(std::move(in));
  veyra::constant::StreamPtr r = std::make_unique<veyra::net::TcpConn>(std::move(out));
  // Both sides are wrapped, so neither direction offers the relay a bare TcpConn.
  if (wrap) {
    l = std::make_unique<Opaque>(std::move(l));
    r = std::make_unique<Opaque>(std::move(r));
  }
  // Relay gets references to objects owned by this frame, so it has to be awaited here and not
  // spawned.
  co_await veyra::net::Relay(*l, *r);
}

enum class Path { kRaw, kRelay, kRelayWrapped, kHaproxy };

void Throughput(benchmark::State& state, Path path) {
  tcp::endpoint haproxy = FromEnv("VEYRA_HAPROXY_STREAM");
  if (path == Path::kHaproxy && haproxy.port() == 0) {
    state.SkipWithError("haproxy not started (run bench/relay.sh)");
    return;
  }
  for (auto _ : state) {
    auto sinkEx = Strand(), srcEx = Strand(), relayEx = RelayStrand();
    unsigned short sinkPort = path == Path::kHaproxy ? PortFromEnv("VEYRA_SINK_PORT") : 0;
    // Address reuse is on because the haproxy path binds the same fixed port in each iteration,
    // while connections of the previous one may still linger in TIME_WAIT.
    tcp::acceptor sinkAcc(sinkEx, Loopback(sinkPort), true);
    tcp::acceptor front(relayEx, Loopback());
    // The address the source dials: the sink itself for kRaw, haproxy's frontend for kHaproxy,
    // otherwise the relay's acceptor. In the last two cases the relay or haproxy makes the second
    // connection to the sink.
    tcp::endpoint target = path == Path::kRaw       ? sinkAcc.local_endpoint()
                           : path == Path::kHaproxy ? haproxy
                                                    : front.local_endpoint();
    // Stays without a shared state on the raw and haproxy paths, which is why valid() is tested
    // before get() below.
    std::future<void> relay;
    if (path == Path::kRelay || path == Path::kRelayWrapped)
      relay = asio::co_spawn(relayEx,
                             RelayOne(front, sinkAcc.local_endpoint(), path == Path::kRelayWrapped),
                             asio::use_future);
    auto sink = asio::co_spawn(
        sinkEx,
        [&]() -> Task<std::size_t> {
          tcp::socket s(sinkEx);
          co_await sinkAcc.async_accept(s, asio::use_awaitable);
          co_return co_await Sink(std::move(s));
        }(),
        asio::use_future);
    Run(srcEx, [&]() -> Task<void> {
      tcp::socket s(srcEx);
      co_await s.async_connect(target, asio::use_awaitable);
      co_await Source(std::move(s), kTotal);
    }());
    std::size_t got = sink.get();
    // Waits for RelayOne, which holds a reference to front, before front is destroyed at the end
    // of the iteration. An exception from the relay is rethrown here.
    if (relay.valid()) relay.get();
    if (got != kTotal) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// Echo server: per connection one 1 KiB request, one 1 KiB answer, then wait for the close.
Task<void> EchoServer(tcp::acceptor& acc) {
  for (;;) {
    // Each accepted socket gets its own strand, so connections can be served in parallel while the
    // accept loop stays on the acceptor's strand.
    tcp::socket s(Strand());
    auto [ec] = co_await acc.async_accept(s, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = s.get_executor();
    // The lambda is passed uncalled, so co_spawn stores it, and the socket captured in it, until
    // the coroutine has finished.
    asio::co_spawn(
        ex,
        [s = std::move(s)]() mutable -> Task<void> {
          char buf[kExchange];
          auto [e1, n1] =
              co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (e1) co_return;
          co_await asio::async_write(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          // Waits for the client to close first. The side that closes first keeps the TIME_WAIT
          // state, so it stays away from the server's port.
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }
}

// Does for many clients what RelayOne does for one. Errors come back as values here: a failed
// accept, such as after close(), ends the loop, and a failed dial drops only that client, whose
// worker then doesn't count the exchange.
Task<void> RelayServer(tcp::acceptor& acc, tcp::endpoint back) {
  for (;;) {
    tcp::socket in(RelayStrand());
    auto [ec] = co_await acc.async_accept(in, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = in.get_executor();
    asio::co_spawn(
        ex,
        [in = std::move(in), back]() mutable -> Task<void> {
          tcp::socket out(in.get_executor());
          auto [e] = co_await out.async_connect(back, asio::as_tuple(asio::use_awaitable));
          if (e) co_return;
          veyra::net::TcpConn l(std::move(in)), r(std::move(out));
          co_await veyra::net::Relay(l, r);
        },
        asio::detached);
  }
}

// Unlike in Throughput, the acceptors are set up once before the timed loop and serve all
// iterations, so only the connections are timed.
void ConnectionsPerSecond(benchmark::State& state, Path path) {
  constexpr int kWorkers = 32, kPerWorker = 200;
  tcp::endpoint haproxy = FromEnv("VEYRA_HAPROXY_ECHO");
  if (path == Path::kHaproxy && haproxy.port() == 0) {
    state.SkipWithError("haproxy not started (run bench/relay.sh)");
    return;
  }
  unsigned short echoPort = path == Path::kHaproxy ? PortFromEnv("VEYRA_ECHO_PORT") : 0;
  tcp::acceptor echo(Strand(), Loopback(echoPort), true);
  tcp::acceptor front(RelayStrand(), Loopback());
  asio::co_spawn(echo.get_executor(), EchoServer(echo), asio::detached);
  if (path == Path::kRelay)
    asio::co_spawn(front.get_executor(), RelayServer(front, echo.local_endpoint()), asio::detached);
  tcp::endpoint target = path == Path::kRaw       ? echo.local_endpoint()
                         : path == Path::kHaproxy ? haproxy
                                                  : front.local_endpoint();
  std::int64_t done = 0;
  for (auto _ : state) {
    std::vector<std::future<int>> workers;
    // One iteration tries 32 * 200 = 6400 connections. Each worker opens its own one after
    // another, so at most 32 are in progress on the client side.
    for (int w = 0; w < kWorkers; ++w) {
      auto ex = Strand();
      workers.push_back(asio::co_spawn(
          ex,
          [ex, target]() -> Task<int> {
            int ok = 0;
            char buf[kExchange] = {};
            for (int i = 0; i < kPerWorker; ++i) {
              tcp::socket s(ex);
              auto [e0] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
              // A failed connect is neither retried nor counted. Failures therefore lower the
              // reported rate and don't stop the run.
              if (e0) continue;
              auto [e1, n1] = co_await asio::async_write(s, asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
              auto [e2, n2] = co_await asio::async_read(s, asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
              if (!e1 && !e2) ++ok;
            }
            co_return ok;
          }(),
          asio::use_future));
    }
    for (auto& f : workers) done += f.get();
  }
  // kIsRate divides the count by the elapsed time, which is wall time here because of UseRealTime
  // at the registration.
  state.counters["conns_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  boost::system::error_code ec;
  // Closing is posted to the acceptor's own executor because the pending accept runs there and an
  // asio socket must not be used from two threads at once. The close makes that accept fail, which
  // ends the server loop.
  asio::post(echo.get_executor(), [&] { echo.close(ec); });
  asio::post(front.get_executor(), [&] { front.close(ec); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

// The work happens on other threads while the benchmark thread waits, so its CPU time would say
// little and wall time is used. Three fixed iterations move 3 GiB.
BENCHMARK_CAPTURE(Throughput, raw_copy, Path::kRaw)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Throughput, relay_splice, Path::kRelay)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Throughput, relay_wrapped, Path::kRelayWrapped)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Throughput, haproxy, Path::kHaproxy)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Two iterations make 12800 connection attempts in all.
BENCHMARK_CAPTURE(ConnectionsPerSecond, direct, Path::kRaw)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConnectionsPerSecond, relay, Path::kRelay)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConnectionsPerSecond, haproxy, Path::kHaproxy)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
