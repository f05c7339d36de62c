// Connections per second to a loopback listener: through the dialer (single-stack serial and
// dual-stack racing) against a plain blocking connect() loop. The ratio is the dialer's cost.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/common/runtime/sync.h"
#include "engine/component/dialer/dialer.h"

namespace {

using namespace veyra;
using veyra::component::dialer::DialContext;

constexpr int kBatch = 100;

// Resets instead of closing, so neither end keeps the port in TIME_WAIT over a long run.
void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Accepts and drops connections until stopped.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4096);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = sa;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        close(c);
      }
    });
  }
  ~Sink() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  const sockaddr_in& Addr() const { return addr_; }
  std::string Text() const { return "127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)); }

 private:
  int fd_;
  sockaddr_in addr_;
  std::thread thread_;
};

Sink& TheSink() {
  static Sink s;
  return s;
}

void BM_PlainConnect(benchmark::State& state) {
  const auto& sa = TheSink().Addr();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) std::abort();
      Reset(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// One coroutine dials a batch in a row, so the figure is the dialer's, not the thread hand-off's.
void DialBatch(benchmark::State& state, const char* network) {
  std::string addr = TheSink().Text();
  for (auto _ : state) {
    bool ok = runtime::RunSync([](std::string network, std::string addr) -> constant::Task<bool> {
      for (int i = 0; i < kBatch; ++i) {
        auto c = co_await DialContext(context::Context(), network, addr);
        if (!c) co_return false;
        int fd = (*c)->NativeHandle();
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      co_return true;
    }(network, addr));
    if (!ok) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same connects as non-blocking sockets awaited through Asio's reactor, without the dialer:
// what any asynchronous connect costs here.
void BM_AsioAsyncConnect(benchmark::State& state) {
  namespace asio = boost::asio;
  auto ep = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                    ntohs(TheSink().Addr().sin_port));
  for (auto _ : state) {
    runtime::RunSync([](asio::ip::tcp::endpoint ep) -> constant::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kBatch; ++i) {
        asio::ip::tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (ec) std::abort();
        s.set_option(asio::socket_base::linger(true, 0));
      }
    }(ep));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DialerTcp4Serial(benchmark::State& state) { DialBatch(state, "tcp4"); }
void BM_DialerTcpDualStack(benchmark::State& state) { DialBatch(state, "tcp"); }

BENCHMARK(BM_PlainConnect)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_AsioAsyncConnect)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DialerTcp4Serial)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DialerTcpDualStack)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace
