// GET /connections over a keep-alive loopback connection to the controller while 10,000
// connections are tracked, each over an in-memory pipe; and the snapshot's JSON alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/common/net/pipe.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/runtime/runtime.h"
#include "engine/hub/route/route.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/statistic/tracker.h"

using namespace veyra;
namespace st = tunnel::statistic;

namespace {

// Sizes the tracked set and also divides the time in the per_conn counter, so the two stay in
// step.
constexpr int kConnections = 10'000;

// Gives a pipe end the proxy-connection interface the tracker takes: I/O, deadlines and addresses
// go to s_, while chain and destination are fixed values.
class ChainConn final : public net::WrapperOf<constant::Conn> {
 public:
  // The base is given no connection, so a method that has to reach the pipe needs an override
  // here.
  explicit ChainConn(constant::StreamPtr s) : WrapperOf(nullptr), s_(std::move(s)) {}
  // Does nothing, so chain_ keeps its single DIRECT entry.
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return "203.0.113.1"; }
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    return s_->Write(b);
  }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  constant::StreamPtr s_;
  constant::Chain chain_{"DIRECT"};
};

struct Tracked {
  std::vector<std::shared_ptr<st::TCPTracker>> trackers;
  // Far ends of the pipes, at the same index as their trackers, held so that none is destroyed
  // while its connection is tracked.
  std::vector<constant::StreamPtr> peers;
};

// Built on the first call and kept for the process. Both benchmarks call it before their timed
// loop, so the set-up is not measured.
Tracked& tracked() {
  static Tracked t = [] {
    Tracked t;
    for (int i = 0; i < kConnections; ++i) {
      auto [a, b] = net::Pipe(runtime::DefaultExecutor());
      auto m = std::make_shared<constant::Metadata>();
      m->SrcIP = *netip::Addr::Parse("192.168.1.20");
      // With 10,000 connections the ports run from 20000 to 29999; the modulo keeps them below
      // 60000 if the count grows.
      m->SrcPort = static_cast<std::uint16_t>(20000 + i % 40000);
      m->DstIP = *netip::Addr::Parse("203.0.113.1");
      m->DstPort = 443;
      m->Host = "host" + std::to_string(i) + ".example.com";
      t.trackers.push_back(st::NewTCPTracker(std::make_unique<ChainConn>(std::move(a)),
                                             st::DefaultManager(), m, nullptr, 0, 0, true));
      t.peers.push_back(std::move(b));
    }
    return t;
  }();
  return t;
}

// Returns a blocking socket, or -1 when the connect fails. The library may run a benchmark
// function several times, so the static starts the server once while each call opens a new
// connection.
int connectController() {
  static const bool started = [] {
    hub::route::Config c;
    // Port 0 lets the system choose, so the real port is read back from TCPAddr() below.
    c.Addr = "127.0.0.1:0";
    hub::route::ReCreateServer(c);
    return true;
  }();
  (void)started;
  std::string addr = hub::route::TCPAddr();
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

// One answer whole: the head, then as many bytes as its Content-Length says.
bool readAnswer(int fd, std::string& buf) {
  buf.clear();
  char chunk[65536];
  // Stays npos until the blank line ending the head has arrived, then holds the size of the whole
  // answer.
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = buf.find("Content-Length: ");
        // A match beyond the head's end would be body text, not a header.
        if (cl == std::string::npos || cl > end) return false;
        // A head ending at offset 100 with a length of 5000 gives 100 + 4 + 5000 = 5104; stoul
        // stops at the carriage return.
        need = end + 4 + std::stoul(buf.substr(cl + 16));
      }
    }
    // One request is outstanding at a time, so bytes past the answer count as a failure.
    if (need != std::string::npos && buf.size() >= need) return buf.size() == need;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

void BM_GetConnections(benchmark::State& state) {
  tracked();
  int fd = connectController();
  if (fd < 0) return state.SkipWithError("controller did not start");
  const std::string req = "GET /connections HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  for (auto _ : state) {
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()) ||
        !readAnswer(fd, answer))
      return state.SkipWithError("request failed");
  }
  ::close(fd);
  state.counters["connections"] = kConnections;
  state.counters["bytes"] = static_cast<double>(answer.size());
  // Inverted rate: elapsed time over iterations times connections. A 20 ms request gives 2 µs per
  // tracked connection.
  state.counters["per_conn"] = benchmark::Counter(
      kConnections, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// CPU time covers the whole process, so the controller's threads count too; wall time drives the
// iteration count and the rates.
BENCHMARK(BM_GetConnections)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_SnapshotJSON(benchmark::State& state) {
  tracked();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = st::DefaultManager().GetSnapshot().MarshalJSON();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotJSON)->Unit(benchmark::kMillisecond);

}  // namespace
