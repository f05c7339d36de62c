// Connection set-up through the tunnel's TCP road (admission, a walk over 1,000 rules, a dial
// to loopback, the tracker, the relay) against a plain accept-dial-relay loop, both in front of
// the same echo server. Each connection sends 1 KiB, reads it back and closes.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;
namespace constant = veyra::constant;
using tcp = asio::ip::tcp;
using constant::Task;
using veyra::Error;
using veyra::Result;
using veyra::Unexpected;

// Times 32 parallel clients that connect, exchange one block and close, again and again. Clients
// and the echo server run on Rt(), the front on ProxyRt(). A client reaches FrontServer, which
// either relays to the echo itself or hands the stream to the tunnel; there the rules name DIRECT,
// the Direct proxy dials the echo and returns the socket as an OutConn. SetUpTunnel has to run
// before the tunnel front accepts or a match is made. Both ends must use this same block size,
// since their reads wait for a full buffer.
constexpr std::size_t kExchange = 1024;
constexpr int kRules = 1000;

// Built on first use and kept until the process exits, so all benchmarks share it and thread
// start-up is not repeated for each run.
veyra::runtime::Runtime& Rt() {
  static veyra::runtime::Runtime rt(4);
  return rt;
}
// The proxy side has threads of its own.
veyra::runtime::Runtime& ProxyRt() {
  static veyra::runtime::Runtime rt(4);
  return rt;
}

// Port 0 lets the kernel choose a free port; the caller then reads the real one from the
// acceptor's local_endpoint().
tcp::endpoint Loopback(unsigned short port = 0) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// Gives a TcpConn the Conn interface that a proxy's dial must return. It owns the socket and
// forwards all I/O unchanged; only the chain and the remote destination are its own.
class OutConn final : public constant::Conn {
 public:
  explicit OutConn(std::unique_ptr<veyra::net::TcpConn> s) : s_(std::move(s)) {
    chain_.push_back("DIRECT");
  }
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }
  // Reads and writes pass through untouched, so using the inner stream directly moves the same
  // bytes. That is what makes the two "replaceable" answers below true. The pointer stays owned by
  // this object.
  constant::Stream* Upstream() override { return s_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return "127.0.0.1"; }

 private:
  std::unique_ptr<veyra::net::TcpConn> s_;
  constant::Chain chain_;
};

// DIRECT to the echo server whatever the destination.
class Direct final : public constant::Proxy {
 public:
  explicit Direct(tcp::endpoint to) : to_(to) {}
  std::string Addr() const override { return ""; }
  Task<Result<constant::ConnPtr>> DialContext(const veyra::context::Context&,
                                              const constant::MetadataPtr&,
                                              const constant::DialOptions&) override {
    // The socket takes the executor of the calling coroutine, so its completions run where the
    // dial was awaited.
    tcp::socket s(co_await asio::this_coro::executor);
    // as_tuple returns the error as a value instead of throwing, which lets a refused connection
    // go back as a failed Result.
    auto [ec] = co_await s.async_connect(to_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(Error::FromCode(ec));
    co_return std::make_unique<OutConn>(std::make_unique<veyra::net::TcpConn>(std::move(s)));
  }
  // This and the other dialling, packet and test methods exist to satisfy the interface. They
  // return an error, so a call that strays here shows up as a failure and not as a false success.
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const veyra::context::Context&,
                                                        constant::Dialer&,
                                                        const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const veyra::context::Context&,
                                                            const constant::MetadataPtr&,
                                                            const constant::DialOptions&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(
      const veyra::context::Context&, constant::Dialer&, const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo GetProxyInfo() const override { return {}; }
  Task<Result<constant::ConnPtr>> StreamConnContext(const veyra::context::Context&,
                                                    constant::ConnPtr,
                                                    const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override {
    return nullptr;
  }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> GetDelayHistory() const override { return {}; }
  Task<Result<constant::ConnPtr>> Dial(const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  Task<Result<constant::PacketConnPtr>> DialUDP(const constant::MetadataPtr&) override {
    co_return Unexpected(Error::New("unused"));
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  Task<Result<std::uint16_t>> URLTest(const veyra::context::Context&, const std::string&,
                                      const constant::ExpectedStatus&) override {
    co_return Unexpected(Error::New("unused"));
  }

 private:
  tcp::endpoint to_;
  std::string name_ = "DIRECT";
};

// Runs until the acceptor is closed, which makes the pending accept fail and ends the loop. The
// acceptor is held by reference and must outlive the coroutine.
Task<void> EchoServer(tcp::acceptor& acc) {
  for (;;) {
    // A new strand for each socket lets connections run in parallel on the runtime's threads while
    // the handlers of any one of them never overlap.
    tcp::socket s(Rt().NewStrand());
    auto [ec] = co_await acc.async_accept(s, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = s.get_executor();
    asio::co_spawn(
        ex,
        // Coroutine lambdas take what they need as parameters: captures die with the lambda.
        [](tcp::socket s) -> Task<void> {
          char buf[kExchange];
          auto [e1, n1] =
              co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (e1) co_return;
          co_await asio::async_write(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          // Waits for the peer's close or next bytes and ignores the result. Without it the socket
          // would be destroyed right after the write, and the echo side would start the close.
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        }(std::move(s)),
        asio::detached);
  }
}

// Both fronts share one accept loop, so the rows differ only in what happens after the accept.
enum class Front { kPlain, kTunnel };

// Accepts on `acc`, each connection on a strand of its own; the plain front dials and relays
// itself, the tunnel front hands the stream to the tunnel as an inbound does.
Task<void> FrontServer(tcp::acceptor& acc, tcp::endpoint back, Front front) {
  for (;;) {
    tcp::socket in(ProxyRt().NewStrand());
    auto [ec] = co_await acc.async_accept(in, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (front == Front::kTunnel) {
      // Made afresh for each connection because the tunnel takes it over. Only the host name is
      // set, not a destination IP, so the rules are matched on "example.com", the last of them.
      auto m = std::make_shared<constant::Metadata>();
      m->Type = constant::Type::SOCKS5;
      // Must be read before the socket is moved into the TcpConn below.
      auto remote = in.remote_endpoint(ec);
      m->SrcIP = *veyra::netip::Addr::Parse(remote.address().to_string());
      m->SrcPort = remote.port();
      m->Host = "example.com";
      m->DstPort = back.port();
      veyra::tunnel::DefaultTunnel()->HandleTCPConn(
          std::make_unique<veyra::net::TcpConn>(std::move(in)), std::move(m));
      continue;
    }
    auto ex = in.get_executor();
    asio::co_spawn(
        ex,
        [](tcp::socket in, tcp::endpoint back) -> Task<void> {
          // The outgoing socket shares the incoming one's strand, so both directions of the relay
          // are serialised and need no lock.
          tcp::socket out(in.get_executor());
          auto [e] = co_await out.async_connect(back, asio::as_tuple(asio::use_awaitable));
          if (e) co_return;
          // Both connections live in this coroutine's frame, which keeps them valid until Relay,
          // which takes references, has finished; they are destroyed after it.
          veyra::net::TcpConn l(std::move(in)), r(std::move(out));
          co_await veyra::net::Relay(l, r);
        }(std::move(in), back),
        asio::detached);
  }
}

// Each benchmark calls this again because the echo server gets a new port each time, and Direct
// keeps the endpoint it was built with. The plain front's run calls it too, though its connections
// never enter the tunnel.
void SetUpTunnel(tcp::endpoint echo) {
  // Log lines are discarded so that writing them does not count in the timings.
  veyra::log::SetOutput([](std::string_view) {});
  veyra::tunnel::RuleList rules;
  // Adds site0.test to site998.test, 999 rules that cannot match example.com. The rule after the
  // loop is the 1,000th and the only hit, so a lookup in list order has to pass all the others.
  for (int i = 0; i < kRules - 1; ++i)
    rules.push_back(*veyra::rules::ParseRule("DOMAIN-SUFFIX", "site" + std::to_string(i) + ".test",
                                             "DIRECT", {}, nullptr));
  rules.push_back(*veyra::rules::ParseRule("DOMAIN-SUFFIX", "example.com", "DIRECT", {}, nullptr));
  veyra::tunnel::UpdateRules(std::move(rules), {}, {});
  // The key must equal the target named in the rules, "DIRECT", for a matched connection to reach
  // this proxy.
  veyra::tunnel::UpdateProxies({{"DIRECT", std::make_shared<Direct>(echo)}}, {});
  veyra::tunnel::SetMode(veyra::tunnel::TunnelMode::Rule);
  veyra::tunnel::OnRunning();
}

// One iteration is 32 workers times 200 connections, 6,400 attempts. A worker opens its
// connections one after another, so at most 32 clients are connected at once.
void ConnectionsPerSecond(benchmark::State& state, Front front) {
  constexpr int kWorkers = 32, kPerWorker = 200;
  // Both acceptors are bound and listening once constructed, so their ports can be read at once
  // and early clients wait in the backlog until the accept loops run.
  tcp::acceptor echo(Rt().NewStrand(), Loopback(), true);
  tcp::acceptor acc(ProxyRt().NewStrand(), Loopback());
  asio::co_spawn(echo.get_executor(), EchoServer(echo), asio::detached);
  SetUpTunnel(echo.local_endpoint());
  asio::co_spawn(acc.get_executor(), FrontServer(acc, echo.local_endpoint(), front),
                 asio::detached);
  tcp::endpoint target = acc.local_endpoint();
  std::int64_t done = 0;
  for (auto _ : state) {
    std::vector<std::future<int>> workers;
    for (int w = 0; w < kWorkers; ++w) {
      auto ex = Rt().NewStrand();
      workers.push_back(asio::co_spawn(
          ex,
          [](asio::any_io_executor ex, tcp::endpoint target) -> Task<int> {
            // Counts full round trips only. A failed connect, write or read is not retried, so
            // failures lower the reported rate.
            int ok = 0;
            char buf[kExchange] = {};
            for (int i = 0; i < kPerWorker; ++i) {
              // Constructed inside the loop, so it closes at the end of each pass and the next
              // pass pays for a new connection.
              tcp::socket s(ex);
              auto [e0] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
              if (e0) continue;
              auto [e1, n1] = co_await asio::async_write(s, asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
              auto [e2, n2] = co_await asio::async_read(s, asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
              if (!e1 && !e2) ++ok;
            }
            co_return ok;
          }(ex, target),
          asio::use_future));
    }
    // Blocks until every worker is done, so an iteration lasts as long as its slowest worker.
    for (auto& f : workers) done += f.get();
  }
  // kIsRate divides the total by the elapsed time: 12,800 successes over two iterations taking 4 s
  // in all would show as 3,200.
  state.counters["conns_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  boost::system::error_code ec;
  // Posted to the acceptor's own strand because its accept loop runs there, and a socket object
  // must not be used from two threads at once.
  asio::post(echo.get_executor(), [&] { echo.close(ec); });
  asio::post(acc.get_executor(), [&] { acc.close(ec); });
  veyra::tunnel::OnSuspend();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The walk alone: 999 misses, then the hit.
void MatchOn1000Rules(benchmark::State& state) {
  // Direct merely stores this endpoint; the benchmark opens no connection, so nothing has to
  // listen on the port.
  SetUpTunnel(Loopback(9));
  constant::Metadata m;
  m.Host = "example.com";
  m.DstPort = 80;
  for (auto _ : state) {
    // get() waits for each match before the next begins, and m outlives them all. The time
    // therefore includes creating a strand, spawning the coroutine and waking this thread, on top
    // of the walk itself.
    auto r = asio::co_spawn(Rt().NewStrand(), veyra::tunnel::Match(m), asio::use_future).get();
    benchmark::DoNotOptimize(r);
  }
  veyra::tunnel::OnSuspend();
}

}  // namespace

// The count is fixed at two because one iteration is already thousands of connections. Real time
// is used because the work happens on other threads while this one waits, so its own CPU time
// would say little.
BENCHMARK_CAPTURE(ConnectionsPerSecond, plain_relay, Front::kPlain)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConnectionsPerSecond, tunnel_road, Front::kTunnel)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// No fixed count here: a single match is short, so the library chooses how many iterations to run.
BENCHMARK(MatchOn1000Rules)->UseRealTime()->Unit(benchmark::kMicrosecond);
