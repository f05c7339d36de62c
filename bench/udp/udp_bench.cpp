// Datagrams per second through the tunnel's UDP road (DIRECT) to a local echo, against a client
// that talks to the same echo directly: from the road's entry (BM_UDPRoadDirect), and from a
// client's SOCKS5 UDP datagrams through the SOCKS inbound's socket (BM_UDPRoadSocks5). Both keep a
// window of datagrams in flight (1: round trips, 32: throughput); a datagram whose echo does not
// come back within 200 ms counts as lost. Drops are the road's full worker queues plus the lost
// datagrams. The CPU per datagram is the whole process's: the road's own cost is its row's less the
// direct loop's.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/common/pool/allocator.h"
#include "engine/listener/socks/socks.h"
#include "engine/log/log.h"
#include "engine/tunnel/testing_proxy.h"
#include "engine/tunnel/tunnel.h"
#include "engine/tunnel/udp.h"

namespace {

using namespace veyra;

constexpr std::size_t kSize = 512;

int UdpSocket(std::uint16_t* port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  timeval tv{0, timeoutMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  return fd;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

class Echo {
 public:
  Echo() : fd_(UdpSocket(&port_, 50)) {
    th_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0)
          ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

Echo& TheEcho() {
  static Echo e;
  return e;
}

// CPU seconds (user + system) of this whole process: the client, the echo and, on the road, the
// tunnel's threads. Under load the rate swings with scheduling; the CPU per datagram does not.
double ProcessCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Waits for up to `n` datagrams; the number that did not come.
int Collect(int fd, int n) {
  char buf[2048];
  int lost = 0;
  for (int i = 0; i < n; ++i)
    if (::recv(fd, buf, sizeof buf, 0) < 0) ++lost;
  return lost;
}

// Runs the benchmark's rounds: `window` datagrams sent by `send`, then their echoes collected on
// `fd`; sets the rate, loss and CPU counters.
template <class Send>
void Rounds(benchmark::State& state, int window, int fd, Send send) {
  std::int64_t lost = 0;
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) send();
    lost += Collect(fd, window);
  }
  state.counters["cpu_us_per_datagram"] =
      (ProcessCpuSeconds() - cpu0) * 1e6 / static_cast<double>(state.iterations() * window);
  state.counters["datagrams/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * window), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_DirectLoop(benchmark::State& state) {
  const int kWindow = static_cast<int>(state.range(0));
  std::uint16_t port;
  int fd = UdpSocket(&port, 200);
  auto echo = Loopback(TheEcho().port());
  char data[kSize] = {};
  Rounds(state, kWindow, fd, [&] {
    ::sendto(fd, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&echo), sizeof echo);
  });
  ::close(fd);
}

// A datagram from the client in a pool block; replies go to the client's socket, a run of them
// with one sendmmsg, as the SOCKS inbound sends them.
class BenchPacket final : public constant::UDPPacket {
 public:
  BenchPacket(std::uint16_t clientPort, int replyFd)
      : buf_(pool::Get(kSize)), clientPort_(clientPort), replyFd_(replyFd) {}
  std::span<const std::byte> Data() const override { return buf_.Span(); }
  void Drop() override { pool::Put(std::move(buf_)); }
  constant::Addr LocalAddr() const override {
    return constant::MakeUDPAddr(netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), clientPort_));
  }
  constant::Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                                const constant::Addr&) override {
    auto to = Loopback(clientPort_);
    ::sendto(replyFd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    co_return b.size();
  }
  constant::Task<Result<void>> WriteBackBatch(
      std::span<const constant::WriteBackDatagram> batch) override {
    auto to = Loopback(clientPort_);
    std::vector<iovec> iovs(batch.size());
    std::vector<mmsghdr> msgs(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      iovs[i] = {const_cast<std::byte*>(batch[i].data.data()), batch[i].data.size()};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (std::size_t done = 0; done < msgs.size();) {
      int n =
          ::sendmmsg(replyFd_, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    co_return Result<void>{};
  }

 private:
  pool::Bytes buf_;
  std::uint16_t clientPort_;
  int replyFd_;
};

void BM_UDPRoadDirect(benchmark::State& state) {
  const int kWindow = static_cast<int>(state.range(0));
  log::SetOutput([](std::string_view) {});
  log::SetLevel(log::LogLevel::Silent);
  tunnel::OnRunning();
  tunnel::SetMode(tunnel::TunnelMode::Direct);
  tunnel::UpdateProxies({{"DIRECT", std::make_shared<tunnel::testing::FakeProxy>("DIRECT")}}, {});
  std::uint16_t port, replyPort;
  int fd = UdpSocket(&port, 200);
  int replyFd = UdpSocket(&replyPort, 200);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = *netip::Addr::Parse("127.0.0.1");
  m->SrcPort = port;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = TheEcho().port();
  auto drops0 = tunnel::UDPQueueDrops();
  Rounds(state, kWindow, fd, [&] {
    tunnel::DefaultTunnel()->HandleUDPPacket(std::make_unique<BenchPacket>(port, replyFd),
                                             std::make_shared<constant::Metadata>(*m));
  });
  state.counters["queue_drops"] = static_cast<double>(tunnel::UDPQueueDrops() - drops0);
  ::close(fd);
  ::close(replyFd);
}

// The SOCKS5 UDP header of a datagram to 127.0.0.1:`port`.
std::array<char, 10> SocksHeader(std::uint16_t port) {
  return {0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

void BM_UDPRoadSocks5(benchmark::State& state) {
  const int kWindow = static_cast<int>(state.range(0));
  log::SetOutput([](std::string_view) {});
  log::SetLevel(log::LogLevel::Silent);
  tunnel::OnRunning();
  tunnel::SetMode(tunnel::TunnelMode::Direct);
  tunnel::UpdateProxies({{"DIRECT", std::make_shared<tunnel::testing::FakeProxy>("DIRECT")}}, {});
  auto in = listener::socks::NewUDP("127.0.0.1:0", tunnel::DefaultTunnel().get(), {});
  if (!in) {
    state.SkipWithError("no SOCKS UDP listener");
    return;
  }
  const auto inPort = netip::AddrPort::Parse((*in)->Address())->port();
  // The association a UDP ASSOCIATE on a control connection to that port would open.
  listener::socks::AddAssociation(inPort, *netip::Addr::Parse("127.0.0.1"));
  std::uint16_t port;
  int fd = UdpSocket(&port, 200);
  auto to = Loopback(inPort);
  char data[10 + kSize] = {};
  const auto head = SocksHeader(TheEcho().port());
  std::memcpy(data, head.data(), head.size());
  auto drops0 = tunnel::UDPQueueDrops();
  Rounds(state, kWindow, fd, [&] {
    ::sendto(fd, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  state.counters["queue_drops"] = static_cast<double>(tunnel::UDPQueueDrops() - drops0);
  listener::socks::ReleaseAssociation(inPort, *netip::Addr::Parse("127.0.0.1"));
  ::close(fd);
}

// The window stays below the worker queue (64), so a healthy road drops nothing.
BENCHMARK(BM_DirectLoop)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UDPRoadDirect)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UDPRoadSocks5)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
