// Through the mixed port to local sinks with a DIRECT road, side by side with the direct
// connection and with haproxy (TCP, splicing forced), dante (SOCKS5), tinyproxy (CONNECT and
// plain HTTP) and squid (plain HTTP), which this program starts itself when they are installed.
// The engine runs in a child process of its own, so every proxy's CPU time is measured for its
// own processes (CPU seconds per GiB, microseconds per request or connection). Loads: a 1 GiB
// download; 1 KiB request/response round trips on one kept-alive connection; plain HTTP
// (absolute URLs) with and without "Proxy-Connection: keep-alive"; a new connection per request
// from 50 clients at once; memory of 1 000 held connections; descriptors of 400 bulk tunnels.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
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
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <sstream>
#include <vector>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/listener/mixed/mixed.h"

namespace {

namespace asio = boost::asio;
namespace in = veyra::adapter::inbound;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kTotal = std::size_t(1) << 30;
constexpr std::size_t kExchange = 1024;

// DIRECT to the destination IP and port, with the engine's own dialer.
class DirectTunnel : public veyra::constant::Tunnel {
 public:
  void HandleTCPConn(veyra::constant::StreamPtr c, veyra::constant::MetadataPtr m) override {
    auto ex = c->GetExecutor();
    veyra::runtime::Spawn(ex, Serve(std::move(c), m->RemoteAddress()), "direct");
  }
  void HandleUDPPacket(veyra::constant::UDPPacketPtr p, veyra::constant::MetadataPtr) override {
    p->Drop();
  }
  veyra::constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static veyra::constant::Task<void> Serve(veyra::constant::StreamPtr c, std::string address) {
    auto out = co_await veyra::component::dialer::DialContext(
        veyra::context::Context::Background(), "tcp", std::move(address));
    if (!out) co_return c->Close();
    co_await veyra::net::Relay(*c, **out);
  }
};

// Blocking sinks on threads of their own: 1 GiB per connection, 1 KiB per 1 KiB read, and an
// HTTP origin (1 GiB for "/big", else 1 KiB, kept alive unless the request says "close").
class Sinks {
 public:
  Sinks() {
    download_ = Listen();
    exchange_ = Listen();
    http_ = Listen();
    threads_.emplace_back([this] { Accept(download_, Kind::Download); });
    threads_.emplace_back([this] { Accept(exchange_, Kind::Exchange); });
    threads_.emplace_back([this] { Accept(http_, Kind::Http); });
  }
  int DownloadPort() const { return Port(download_); }
  int ExchangePort() const { return Port(exchange_); }
  int HttpPort() const { return Port(http_); }

 private:
  enum class Kind { Download, Exchange, Http };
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
  static bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      auto k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  static const std::vector<char>& Chunk() {
    static std::vector<char> chunk(256 * 1024, 'x');
    return chunk;
  }
  static void SendBulk(int fd) {
    std::size_t sent = 0;
    while (sent < kTotal) {
      auto n = ::send(fd, Chunk().data(), std::min(Chunk().size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
  }
  static void ServeHttp(int fd) {
    std::string in;
    char buf[8192];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, n);
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      bool big = head.find(" /big ") != std::string::npos;
      bool close = head.find("onnection: close") != std::string::npos;
      std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      res += "Content-Length: " + std::to_string(big ? kTotal : kExchange) + "\r\n";
      if (close) res += "Connection: close\r\n";
      res += "\r\n";
      if (!big) res.append(Chunk().data(), kExchange);  // one write: no wait for an ACK
      if (!SendAll(fd, res.data(), res.size())) return;
      if (big) {
        SendBulk(fd);
        return;
      }
      if (close) return;
    }
  }
  static void Accept(int lfd, Kind kind) {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([fd, kind] {
        if (kind == Kind::Download) {
          SendBulk(fd);
        } else if (kind == Kind::Http) {
          ServeHttp(fd);
        } else {
          char buf[kExchange];
          for (;;) {
            std::size_t got = 0;
            while (got < kExchange) {
              auto n = ::recv(fd, buf + got, kExchange - got, 0);
              if (n <= 0) goto done;
              got += n;
            }
            if (::send(fd, Chunk().data(), kExchange, MSG_NOSIGNAL) <= 0) break;
          }
        }
      done:
        ::close(fd);
      }).detach();
    }
  }
  int download_, exchange_, http_;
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
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// CPU seconds (user + system) of every live process in a process group.
double GroupCpuSeconds(pid_t group) {
  if (group <= 0) return 0;
  double ticks = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string x; rest >> x && fields.size() < 13;) fields.push_back(x);
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime.
    if (fields.size() < 13 || std::stol(fields[2]) != group) continue;
    ticks += std::stod(fields[11]) + std::stod(fields[12]);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

std::size_t Descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    ++n;
  return n;
}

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

// The engine's side: the mixed port over a DIRECT road, in a child process forked before this
// one starts any thread. Reports its port through a pipe, then serves until this program ends;
// a byte on `ask` makes it answer on `heap` with the bytes its allocator has handed out.
struct Engine {
  pid_t pid = -1;
  int port = -1;
  int ask = -1, heap = -1;
};

// Heap bytes in use in the engine process (allocated blocks, whatever the pages they sit on).
std::size_t EngineHeap(const Engine& e) {
  char c = 0;
  std::size_t used = 0;
  if (::write(e.ask, &c, 1) != 1 || ::read(e.heap, &used, sizeof used) != sizeof used) return 0;
  return used;
}

Engine StartEngine() {
  int p[2], ask[2], heap[2];
  if (::pipe(p) != 0 || ::pipe(ask) != 0 || ::pipe(heap) != 0) return {};
  Engine e;
  e.pid = ::fork();
  if (e.pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(p[0]);
    ::close(ask[1]);
    ::close(heap[0]);
    in::SetAllowedIPs({*veyra::netip::Prefix::Parse("0.0.0.0/0")});
    static DirectTunnel tunnel;
    auto mixed = veyra::listener::mixed::New("127.0.0.1:0", &tunnel, {});
    int port = -1;
    if (mixed) {
      auto a = (*mixed)->Address();
      port = std::stoi(a.substr(a.rfind(':') + 1));
    }
    (void)::write(p[1], &port, sizeof port);
    ::close(p[1]);
    for (char c; ::read(ask[0], &c, 1) == 1;) {
      auto mi = ::mallinfo2();
      std::size_t used = mi.uordblks + mi.hblkhd;
      (void)::write(heap[1], &used, sizeof used);
    }
    for (;;) ::pause();
  }
  ::close(p[1]);
  ::close(ask[0]);
  ::close(heap[1]);
  e.ask = ask[1];
  e.heap = heap[0];
  if (::read(p[0], &e.port, sizeof e.port) != sizeof e.port) e.port = -1;
  ::close(p[0]);
  return e;
}

enum class Via { Direct, Socks5, Connect, Http };

// Opens a connection to the sink `target` through `proxy` the way `via` says; -1 on failure.
// Plain HTTP needs no set-up: the requests name the target.
int Open(Via via, int proxy, int target) {
  if (via == Via::Direct) return Connect(target);
  int fd = Connect(proxy);
  if (fd < 0) return -1;
  if (via == Via::Http) return fd;
  if (via == Via::Socks5) {
    char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8),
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

std::string HttpRequest(int target, const char* path, bool keepAlive) {
  std::string host = "127.0.0.1:" + std::to_string(target);
  return std::string("GET http://") + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n" +
         (keepAlive ? "Proxy-Connection: keep-alive\r\n" : "Connection: close\r\n") + "\r\n";
}

// Reads one response whose body is `body` bytes long; `in` keeps what came after it.
bool ReadHttpResponse(int fd, std::string& in, std::size_t body) {
  char buf[16384];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, n);
  }
  if (in.compare(0, 12, "HTTP/1.1 200") != 0 && in.compare(0, 12, "HTTP/1.0 200") != 0)
    return false;
  std::size_t need = end + 4 + body;
  while (in.size() < need) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, n);
  }
  in.erase(0, need);
  return true;
}

struct World {
  Engine engine = StartEngine();  // first: before any thread of this process
  Sinks sinks;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "veyra-bench-inbound";
  int haproxyDownload = 0, haproxyExchange = 0, dante = 0, tinyproxy = 0, squid = 0;
  std::unique_ptr<Peer> haproxyPeer, dantePeer, tinyproxyPeer, squidPeer;

  World() {
    std::filesystem::create_directories(dir);
    haproxyDownload = FreePort();
    haproxyExchange = FreePort();
    // splice-auto still copies most of the data; force splicing both ways.
    std::ofstream(dir / "haproxy.cfg")
        << "global\n  maxconn 4000\ndefaults\n  mode tcp\n"
        << "  option splice-request\n  option splice-response\n"
        << "  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
        << "listen d\n  bind 127.0.0.1:" << haproxyDownload
        << "\n  server s 127.0.0.1:" << sinks.DownloadPort()
        << "\nlisten e\n  bind 127.0.0.1:" << haproxyExchange
        << "\n  server s 127.0.0.1:" << sinks.ExchangePort() << "\n";
    haproxyPeer = std::make_unique<Peer>(
        std::vector<std::string>{"haproxy", "-db", "-f", (dir / "haproxy.cfg").string()});
    dante = FreePort();
    std::ofstream(dir / "danted.conf")
        << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dante
        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
        << "user.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    dantePeer = std::make_unique<Peer>(
        std::vector<std::string>{"danted", "-f", (dir / "danted.conf").string()});
    tinyproxy = FreePort();
    std::ofstream(dir / "tinyproxy.conf")
        << "Port " << tinyproxy << "\nListen 127.0.0.1\nTimeout 600\nLogLevel Warning\n"
        << "MaxClients 2000\nAllow 127.0.0.1\nUser nobody\nGroup nogroup\n";
    tinyproxyPeer = std::make_unique<Peer>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
    squid = FreePort();
    std::ofstream(dir / "squid.conf")
        << "http_port 127.0.0.1:" << squid << "\nhttp_access allow all\ncache deny all\n"
        << "cache_mem 8 MB\naccess_log none\ncache_store_log none\n"
        << "cache_log /dev/null\npid_filename none\ncoredump_dir " << dir.string()
        << "\nmax_filedescriptors 8192\nshutdown_lifetime 1 seconds\nforwarded_for delete\n"
        << "via off\n";
    squidPeer = std::make_unique<Peer>(
        std::vector<std::string>{"squid", "-N", "-f", (dir / "squid.conf").string()});
    for (int p : {haproxyDownload, dante, tinyproxy, squid}) {
      for (auto until = std::chrono::steady_clock::now() + 10s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        int fd = Connect(p);
        if (fd >= 0) {
          ::close(fd);
          break;
        }
      }
    }
  }
  void StopPeers() {
    haproxyPeer.reset();
    dantePeer.reset();
    tinyproxyPeer.reset();
    squidPeer.reset();
    if (engine.pid > 0) {
      kill(engine.pid, SIGKILL);
      waitpid(engine.pid, nullptr, 0);
      engine.pid = -1;
    }
  }
};

// Never destroyed (the sink threads block in accept), but the peers are stopped at exit.
World& W() {
  static World* w = [] {
    auto* made = new World;
    std::atexit([] { W().StopPeers(); });
    return made;
  }();
  return *w;
}

// A road: how to reach the sinks, and which process group does the proxying.
struct Road {
  const char* name;
  Via via;
  int proxy;
  pid_t group;
  int target;  // the sink, or haproxy's front for the TCP road
};

enum RoadId {
  kDirect,
  kMixedSocks5,
  kMixedConnect,
  kHaproxy,
  kDante,
  kTinyproxy,
  kMixedHttp,
  kSquidHttp,
  kTinyproxyHttp,
};

Road GetRoad(int id, bool download) {
  auto& w = W();
  int sink = download ? w.sinks.DownloadPort() : w.sinks.ExchangePort();
  int http = w.sinks.HttpPort();
  pid_t engine = w.engine.pid;
  switch (id) {
    case kMixedSocks5:
      return {"mixed_socks5", Via::Socks5, w.engine.port, engine, sink};
    case kMixedConnect:
      return {"mixed_connect", Via::Connect, w.engine.port, engine, sink};
    case kHaproxy:
      return {"haproxy", Via::Direct, 0, w.haproxyPeer->Pid(),
              download ? w.haproxyDownload : w.haproxyExchange};
    case kDante:
      return {"dante", Via::Socks5, w.dante, w.dantePeer->Pid(), sink};
    case kTinyproxy:
      return {"tinyproxy", Via::Connect, w.tinyproxy, w.tinyproxyPeer->Pid(), sink};
    case kMixedHttp:
      return {"mixed_http", Via::Http, w.engine.port, engine, http};
    case kSquidHttp:
      return {"squid_http", Via::Http, w.squid, w.squidPeer->Pid(), http};
    case kTinyproxyHttp:
      return {"tinyproxy_http", Via::Http, w.tinyproxy, w.tinyproxyPeer->Pid(), http};
    default:
      return {"direct", Via::Direct, 0, 0, sink};
  }
}

// CPU time the road's proxy spends while `state` runs, per unit of `units`.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t group) : group_(group), start_(GroupCpuSeconds(group)) {}
  double Seconds() const { return GroupCpuSeconds(group_) - start_; }

 private:
  pid_t group_;
  double start_;
};

void BM_Download(benchmark::State& state) {
  auto road = GetRoad(static_cast<int>(state.range(0)), true);
  state.SetLabel(road.name);
  std::vector<char> buf(256 * 1024);
  CpuMeter cpu(road.group);
  for (auto _ : state) {
    int fd = Open(road.via, road.proxy, road.target);
    if (fd < 0) return state.SkipWithError("peer unavailable");
    std::size_t got = 0;
    if (road.via == Via::Http) {
      auto req = HttpRequest(road.target, "/big", false);
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::string head;
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        auto n = ::recv(fd, buf.data(), 4096, 0);
        if (n <= 0) break;
        head.append(buf.data(), n);
      }
      if (end != std::string::npos) got = head.size() - end - 4;
    }
    for (;;) {
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += n;
      if (road.via == Via::Http && got >= kTotal) break;
    }
    ::close(fd);
    if (got != kTotal) return state.SkipWithError("short download");
  }
  double gib = static_cast<double>(state.iterations()) * kTotal / double(1 << 30);
  if (road.group > 0) state.counters["cpu_s_per_GiB"] = cpu.Seconds() / gib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Download)
    ->DenseRange(kDirect, kTinyproxyHttp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One kept-alive connection; plain HTTP asks with "Proxy-Connection: keep-alive".
void BM_Exchange1KiB(benchmark::State& state) {
  auto road = GetRoad(static_cast<int>(state.range(0)), false);
  state.SetLabel(road.name);
  int fd = Open(road.via, road.proxy, road.target);
  if (fd < 0) return state.SkipWithError("peer unavailable");
  char out[kExchange] = {}, in[kExchange];
  auto req = HttpRequest(road.target, "/small", true);
  std::string rest;
  CpuMeter cpu(road.group);
  for (auto _ : state) {
    bool ok = road.via == Via::Http
                  ? ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(req.size()) &&
                        ReadHttpResponse(fd, rest, kExchange)
                  : ::send(fd, out, sizeof out, MSG_NOSIGNAL) == sizeof out &&
                        ReadN(fd, in, sizeof in);
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  ::close(fd);
  if (road.group > 0)
    state.counters["cpu_us_per_req"] = cpu.Seconds() * 1e6 / static_cast<double>(state.iterations());
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Exchange1KiB)
    ->DenseRange(kDirect, kTinyproxy)
    ->Arg(kMixedHttp)
    ->Arg(kSquidHttp)  // tinyproxy closes after every answer: no kept-alive row
    ->UseRealTime();

// A new connection per 1 KiB request from 50 clients at once: SOCKS5 (or haproxy's TCP road)
// to the exchange sink, or a plain HTTP request without keep-alive.
void BM_NewConnection(benchmark::State& state) {
  auto road = GetRoad(static_cast<int>(state.range(0)), false);
  state.SetLabel(road.name);
  constexpr int kClients = 50;
  constexpr int kConns = 5000;
  for (auto _ : state) {
    std::atomic<int> next{0}, failed{0};
    CpuMeter cpu(road.group);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        char out[kExchange] = {}, in[kExchange];
        auto req = HttpRequest(road.target, "/small", false);
        while (next.fetch_add(1) < kConns) {
          int fd = Open(road.via, road.proxy, road.target);
          bool ok = fd >= 0;
          if (ok && road.via == Via::Http) {
            std::string rest;
            ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(req.size()) &&
                 ReadHttpResponse(fd, rest, kExchange);
          } else if (ok) {
            ok = ::send(fd, out, sizeof out, MSG_NOSIGNAL) == sizeof out &&
                 ReadN(fd, in, sizeof in);
          }
          if (!ok) failed.fetch_add(1);
          if (fd >= 0) ::close(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["conn/s"] = kConns / secs;
    state.counters["failed"] = failed.load();
    if (road.group > 0) state.counters["cpu_us_per_conn"] = cpu.Seconds() * 1e6 / kConns;
  }
}
BENCHMARK(BM_NewConnection)
    ->Arg(kDirect)
    ->Arg(kMixedSocks5)
    ->Arg(kHaproxy)
    ->Arg(kDante)
    ->Arg(kMixedHttp)
    ->Arg(kSquidHttp)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 1 000 SOCKS5 connections held open through the mixed port to a listener that never accepts
// (the kernel completes the handshakes): the engine process's RSS growth per connection.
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
    long before = StatusKiB(w.engine.pid, "VmRSS:");
    std::size_t heapBefore = EngineHeap(w.engine);
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      int fd = Open(Via::Socks5, w.engine.port, idlePort);
      if (fd >= 0) fds.push_back(fd);
    }
    // The engine's last steps for the last connections (its relay's first wait) may still be
    // running when the client has its reply.
    std::this_thread::sleep_for(200ms);
    long after = StatusKiB(w.engine.pid, "VmRSS:");
    std::size_t heapAfter = EngineHeap(w.engine);
    double n = fds.empty() ? 1 : static_cast<double>(fds.size());
    state.counters["conns"] = static_cast<double>(fds.size());
    state.counters["rss_total_KiB"] = static_cast<double>(after);
    // RSS growth also counts what the first connections page in once (code, each thread's
    // arena); the heap figure is what the held connections themselves take.
    state.counters["KiB_per_conn"] = fds.empty() ? 0 : static_cast<double>(after - before) / n;
    state.counters["heap_KiB_per_conn"] =
        fds.empty() ? 0 : (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / 1024 / n;
    for (int fd : fds) ::close(fd);
  }
  ::close(idle);
}
BENCHMARK(BM_Rss1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 400 bulk SOCKS5 downloads through the mixed port at once, all read in turn: the engine's
// descriptors per tunnel while they flow.
void BM_Descriptors400(benchmark::State& state) {
  auto& w = W();
  constexpr int kTunnels = 400;
  for (auto _ : state) {
    std::size_t base = Descriptors(w.engine.pid);
    std::vector<pollfd> fds;
    for (int i = 0; i < kTunnels; ++i) {
      int fd = Open(Via::Socks5, w.engine.port, w.sinks.DownloadPort());
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    std::vector<char> buf(64 * 1024);
    std::size_t most = 0, samples = 0, sum = 0;
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& p : fds)
        if (p.revents & POLLIN) (void)::recv(p.fd, buf.data(), buf.size(), 0);
      std::size_t n = Descriptors(w.engine.pid) - base;
      most = std::max(most, n);
      sum += n;
      ++samples;
    }
    for (auto& p : fds) ::close(p.fd);
    state.counters["tunnels"] = static_cast<double>(fds.size());
    state.counters["fds_per_tunnel"] =
        samples ? static_cast<double>(sum) / samples / static_cast<double>(fds.size()) : 0;
    state.counters["fds_per_tunnel_max"] =
        static_cast<double>(most) / static_cast<double>(fds.size());
  }
}
BENCHMARK(BM_Descriptors400)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
