// Through the mixed port to a local sink with a DIRECT road, side by side with the direct
// connection and with haproxy (TCP, splice), dante (SOCKS5) and tinyproxy (CONNECT), which this
// program starts itself when they are installed. Two loads: a 1 GiB download, and 1 KiB
// request/response round trips on one kept-alive connection. RSS of 1 000 open connections is
// reported as a counter of its own benchmark.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/mixed/mixed.h"

namespace {

namespace asio = boost::asio;
namespace in = veyra::adapter::inbound;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kTotal = std::size_t(1) << 30;
constexpr std::size_t kExchange = 1024;

// DIRECT to the destination IP and port.
class DirectTunnel : public veyra::constant::Tunnel {
 public:
  void HandleTCPConn(veyra::constant::StreamPtr c, veyra::constant::MetadataPtr m) override {
    tcp::endpoint ep(asio::ip::make_address(m->DstIP.String()), m->DstPort);
    auto ex = c->GetExecutor();
    veyra::runtime::Spawn(ex, Serve(std::move(c), ep), "direct");
  }
  void HandleUDPPacket(veyra::constant::UDPPacketPtr p, veyra::constant::MetadataPtr) override {
    p->Drop();
  }
  veyra::constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static veyra::constant::Task<void> Serve(veyra::constant::StreamPtr c, tcp::endpoint ep) {
    tcp::socket s(c->GetExecutor());
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return c->Close();
    veyra::net::TcpConn out(std::move(s));
    co_await veyra::net::Relay(*c, out);
  }
};

// Blocking sinks on threads of their own: 1 GiB per connection, or 1 KiB per 1 KiB read.
class Sinks {
 public:
  Sinks() {
    download_ = Listen();
    exchange_ = Listen();
    threads_.emplace_back([this] { Accept(download_, true); });
    threads_.emplace_back([this] { Accept(exchange_, false); });
  }
  int DownloadPort() const { return Port(download_); }
  int ExchangePort() const { return Port(exchange_); }

 private:
  static int Listen() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 4096);
    return fd;
  }
  static int Port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  static void Accept(int lfd, bool download) {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd, download] {
        static std::vector<char> chunk(256 * 1024, 'x');
        if (download) {
          std::size_t sent = 0;
          while (sent < kTotal) {
            auto n = ::send(fd, chunk.data(), std::min(chunk.size(), kTotal - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
          }
        } else {
          char buf[kExchange];
          for (;;) {
            std::size_t got = 0;
            while (got < kExchange) {
              auto n = ::recv(fd, buf + got, kExchange - got, 0);
              if (n <= 0) goto done;
              got += n;
            }
            if (::send(fd, chunk.data(), kExchange, MSG_NOSIGNAL) <= 0) break;
          }
        }
      done:
        ::close(fd);
      }).detach();
    }
  }
  int download_, exchange_;
  std::vector<std::thread> threads_;
};

// A peer proxy in a process group of its own. It is told to stop when this program exits,
// normally (the World's peers are cleared at exit) or not (the parent-death signal).
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool ReadN(int fd, char* b, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto k = ::recv(fd, b + got, n - got, 0);
    if (k <= 0) return false;
    got += k;
  }
  return true;
}

enum class Via { Direct, Socks5, Connect };

// Opens a connection to the sink `target` through `proxy` the way `via` says; -1 on failure.
int Open(Via via, int proxy, int target) {
  if (via == Via::Direct) return Connect(target);
  int fd = Connect(proxy);
  if (fd < 0) return -1;
  if (via == Via::Socks5) {
    char req[] = {5,
                  1,
                  0,
                  5,
                  1,
                  0,
                  1,
                  127,
                  0,
                  0,
                  1,
                  static_cast<char>(target >> 8),
                  static_cast<char>(target & 0xff)};
    ::send(fd, req, sizeof req, 0);
    char rep[12];
    if (!ReadN(fd, rep, 12) || rep[3] != 0) return ::close(fd), -1;
    return fd;
  }
  std::string r = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, r.data(), r.size(), 0);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.find(" 200") == std::string::npos) return ::close(fd), -1;
  return fd;
}

struct World {
  Sinks sinks;
  DirectTunnel tunnel;
  std::unique_ptr<veyra::listener::http::Listener> mixed;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "veyra-bench-inbound";
  int haproxyDownload = 0, haproxyExchange = 0, dante = 0, tinyproxy = 0;
  std::vector<std::unique_ptr<Peer>> peers;

  World() {
    in::SetAllowedIPs({*veyra::netip::Prefix::Parse("0.0.0.0/0")});
    mixed = std::move(*veyra::listener::mixed::New("127.0.0.1:0", &tunnel, {}));
    std::filesystem::create_directories(dir);
    haproxyDownload = FreePort();
    haproxyExchange = FreePort();
    std::ofstream(dir / "haproxy.cfg")
        << "global\n  maxconn 4000\ndefaults\n  mode tcp\n  option splice-auto\n"
        << "  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
        << "listen d\n  bind 127.0.0.1:" << haproxyDownload
        << "\n  server s 127.0.0.1:" << sinks.DownloadPort()
        << "\nlisten e\n  bind 127.0.0.1:" << haproxyExchange
        << "\n  server s 127.0.0.1:" << sinks.ExchangePort() << "\n";
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"haproxy", "-db", "-f", (dir / "haproxy.cfg").string()}));
    dante = FreePort();
    std::ofstream(dir / "danted.conf")
        << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dante
        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
        << "user.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"danted", "-f", (dir / "danted.conf").string()}));
    tinyproxy = FreePort();
    std::ofstream(dir / "tinyproxy.conf")
        << "Port " << tinyproxy << "\nListen 127.0.0.1\nTimeout 600\nLogLevel Warning\n"
        << "MaxClients 2000\nAllow 127.0.0.1\nUser nobody\nGroup nogroup\n";
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}));
    for (int p : {haproxyDownload, dante, tinyproxy}) {
      for (auto until = std::chrono::steady_clock::now() + 5s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        int fd = Connect(p);
        if (fd >= 0) {
          ::close(fd);
          break;
        }
      }
    }
  }
  int MixedPort() const {
    auto a = mixed->Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
};

// Never destroyed (the sink threads block in accept), but the peers are stopped at exit.
World& W() {
  static World* w = [] {
    auto* made = new World;
    std::atexit([] { W().peers.clear(); });
    return made;
  }();
  return *w;
}

// Which road: 0 direct, 1 mixed SOCKS5, 2 mixed CONNECT, 3 haproxy, 4 dante, 5 tinyproxy.
std::tuple<Via, int, int> Road(int road, bool download) {
  auto& w = W();
  int sink = download ? w.sinks.DownloadPort() : w.sinks.ExchangePort();
  switch (road) {
    case 1:
      return {Via::Socks5, w.MixedPort(), sink};
    case 2:
      return {Via::Connect, w.MixedPort(), sink};
    case 3:
      return {Via::Direct, 0, download ? w.haproxyDownload : w.haproxyExchange};
    case 4:
      return {Via::Socks5, w.dante, sink};
    case 5:
      return {Via::Connect, w.tinyproxy, sink};
    default:
      return {Via::Direct, 0, sink};
  }
}

const char* kRoads[] = {"direct", "mixed_socks5", "mixed_connect", "haproxy", "dante", "tinyproxy"};

void BM_Download(benchmark::State& state) {
  auto [via, proxy, target] = Road(static_cast<int>(state.range(0)), true);
  state.SetLabel(kRoads[state.range(0)]);
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    int fd = Open(via, proxy, target);
    if (fd < 0) return state.SkipWithError("peer unavailable");
    std::size_t got = 0;
    for (;;) {
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += n;
    }
    ::close(fd);
    if (got != kTotal) return state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Download)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Exchange1KiB(benchmark::State& state) {
  auto [via, proxy, target] = Road(static_cast<int>(state.range(0)), false);
  state.SetLabel(kRoads[state.range(0)]);
  int fd = Open(via, proxy, target);
  if (fd < 0) return state.SkipWithError("peer unavailable");
  char out[kExchange] = {}, in[kExchange];
  for (auto _ : state) {
    if (::send(fd, out, sizeof out, MSG_NOSIGNAL) != sizeof out || !ReadN(fd, in, sizeof in)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  ::close(fd);
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Exchange1KiB)->DenseRange(0, 5)->UseRealTime();

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// 1 000 SOCKS5 connections held open through the mixed port to a listener that never accepts
// (the kernel completes the handshakes), so the RSS growth is the engine's alone.
void BM_Rss1000(benchmark::State& state) {
  auto& w = W();
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(idle, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(idle, 4096);
  socklen_t len = sizeof sa;
  ::getsockname(idle, reinterpret_cast<sockaddr*>(&sa), &len);
  int idlePort = ntohs(sa.sin_port);
  for (auto _ : state) {
    long before = RssKiB();
    std::size_t heapBefore = mallinfo2().uordblks;
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      int fd = Open(Via::Socks5, w.MixedPort(), idlePort);
      if (fd >= 0) fds.push_back(fd);
    }
    long after = RssKiB();
    std::size_t heapAfter = mallinfo2().uordblks;
    state.counters["conns"] = static_cast<double>(fds.size());
    state.counters["rss_total_KiB"] = static_cast<double>(after);
    state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
    // Bytes the engine's objects hold, without the allocator's free pages and slack.
    state.counters["heap_growth_KiB"] = static_cast<double>(heapAfter - heapBefore) / 1024;
    for (int fd : fds) ::close(fd);
  }
  ::close(idle);
}
BENCHMARK(BM_Rss1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
