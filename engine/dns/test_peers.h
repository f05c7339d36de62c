// Test peers: unbound from the system started on loopback with a written configuration, and a
// stub DNS server (UDP and TCP) whose answers a test shapes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "engine/common/dnsmsg/msg.h"
#include "tests/support/dnsmasq.h"

// POSIX leaves this declaration to the program; posix_spawn below passes it on so the child
// inherits the environment.
extern char** environ;

namespace veyra::dns::testing {

namespace asio = boost::asio;

using veyra::testing::InCI;
inline std::uint16_t FreePort() { return veyra::testing::FreeUdpTcpPort(); }

// A stub server: every query is counted and handed to the handler, whose answer (if any) goes
// back after `delay`. Runs on a thread of its own.
class Stub {
 public:
  using Handler = std::function<std::optional<dnsmsg::Msg>(const dnsmsg::Msg& q, bool tcp)>;

  explicit Stub(Handler h, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : h_(std::move(h)), delay_(delay), udp_(io_), acc_(io_) {
    // One port for both transports.
    for (int i = 0; i < 50; ++i) {
      boost::system::error_code ec;
      acc_.open(asio::ip::tcp::v4());
      // Port 0 lets the OS pick a TCP port, and the same number is then tried for UDP. Another
      // process may hold it there, so that bind reports through ec, and both sockets are closed to
      // be opened afresh on the next try.
      acc_.bind({asio::ip::make_address("127.0.0.1"), 0});
      acc_.listen();
      port_ = acc_.local_endpoint().port();
      udp_.open(asio::ip::udp::v4());
      udp_.bind({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) break;
      udp_.close();
      acc_.close();
    }
    // Both loops are queued before the thread starts, because run() returns as soon as the context
    // has no work.
    asio::co_spawn(io_, UdpLoop(), asio::detached);
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    th_ = std::thread([this] { io_.run(); });
  }
  ~Stub() {
    // The pending accept and receive would keep run() going for ever, so the context is stopped
    // rather than drained. The join comes before the members that the thread uses are destroyed.
    io_.stop();
    th_.join();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  int Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Waits until `n` answers went out.
  bool WaitAnswered(int n) {
    std::unique_lock lock(mu_);
    // The count runs from construction, not from this call: after two answers, WaitAnswered(2)
    // returns at once and the next one needs 3. False means ten seconds passed first.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answered_ >= n; });
  }

  // An answer to `q` with one A record per address.
  static dnsmsg::Msg Answer(const dnsmsg::Msg& q, std::vector<const char*> ips,
                            std::uint32_t ttl = 60, int rcode = 0) {
    dnsmsg::Msg a;
    a.SetReplyTo(q);
    a.SetRcode(rcode);
    // Each text must be a valid address, as the parse result is dereferenced unchecked. An empty
    // list gives a reply with no records, which together with rcode makes negative answers.
    for (auto* ip : ips) a.AddAnswerIP(*netip::Addr::Parse(ip), ttl);
    return a;
  }

 private:
  // Shared by both transports; nullopt means nothing is sent back, so the client sees silence
  // rather than an error.
  std::optional<std::vector<std::uint8_t>> Handle(std::span<const std::uint8_t> in, bool tcp) {
    auto q = dnsmsg::Msg::Unpack(in);
    {
      std::lock_guard lock(mu_);
      // Counted before the parse result is looked at, so malformed queries count too. The lock is
      // released before the handler runs, which lets a handler call Count() without deadlock.
      ++count_;
    }
    if (!q) return std::nullopt;
    auto a = h_(*q, tcp);
    if (!a) return std::nullopt;
    auto w = a->Pack();
    if (!w) return std::nullopt;
    return *w;
  }
  void Sent() {
    std::lock_guard lock(mu_);
    ++answered_;
    cv_.notify_all();
  }

  asio::awaitable<void> Delay() {
    if (delay_.count() == 0) co_return;
    asio::steady_timer t(io_, delay_);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> ReplyUdp(std::vector<std::uint8_t> out, asio::ip::udp::endpoint to) {
    co_await Delay();
    co_await udp_.async_send_to(asio::buffer(out), to, asio::as_tuple(asio::use_awaitable));
    Sent();
  }

  asio::awaitable<void> UdpLoop() {
    std::vector<std::uint8_t> buf(65535);
    while (true) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Handle finishes with the buffer before the next receive reuses it. The reply gets a
      // coroutine of its own, so a delayed answer does not hold up later queries and their delays
      // overlap.
      if (auto out = Handle(std::span(buf.data(), n), false))
        asio::co_spawn(io_, ReplyUdp(std::move(*out), from), asio::detached);
    }
  }

  // Serves one connection a query at a time: the delay and the write finish before the next length
  // is read, so answers keep the order of the queries, unlike over UDP.
  asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    while (true) {
      std::uint8_t len[2];
      auto [e1, n1] =
          co_await asio::async_read(s, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
      if (e1) co_return;
      // DNS over TCP puts a two-byte big-endian length before each message: bytes 0x01 0x2C
      // announce 300 bytes.
      std::vector<std::uint8_t> body((len[0] << 8) | len[1]);
      auto [e2, n2] =
          co_await asio::async_read(s, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
      if (e2) co_return;
      auto out = Handle(body, true);
      if (!out) continue;
      co_await Delay();
      std::vector<std::uint8_t> framed = {std::uint8_t(out->size() >> 8),
                                          std::uint8_t(out->size())};
      framed.insert(framed.end(), out->begin(), out->end());
      co_await asio::async_write(s, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
      Sent();
    }
  }

  asio::awaitable<void> AcceptLoop() {
    while (true) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }

  Handler h_;
  std::chrono::milliseconds delay_;
  // Declared before the sockets, which are built from it and must be destroyed first.
  asio::io_context io_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor acc_;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0, answered_ = 0;
};

// unbound on 127.0.0.1 with the local data and extra server lines given; killed at the end.
// With `tls`, a second port serves DNS over TLS, or DNS over HTTPS (h2) when `https`.
class Unbound {
 public:
  Unbound(const std::vector<std::string>& serverLines, bool tls = false, bool https = false) {
    // The process id separates test programs running at once, and the counter separates instances
    // within one program.
    dir_ = std::filesystem::temp_directory_path() /
           ("veyra-unbound-" + std::to_string(getpid()) + "-" + std::to_string(++Seq()));
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
    std::ostringstream c;
    // Staying in the foreground keeps pid_ the process to signal and reap. The empty chroot and
    // username leave unbound running as the calling user, with the paths as written.
    c << "server:\n  do-daemonize: no\n  use-syslog: no\n  chroot: \"\"\n  username: \"\"\n"
      << "  directory: \"" << dir_.string() << "\"\n  pidfile: \"\"\n  num-threads: 1\n"
      << "  logfile: \"" << (dir_ / "log").string() << "\"\n  log-queries: yes\n"
      << "  verbosity: 1\n  do-ip6: no\n  interface: 127.0.0.1@" << port_ << "\n";
    if (tls) {
      tlsPort_ = FreePort();
      std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
          "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
          "-keyout " +
          key + " -out " + cert + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        why_ = "openssl could not make a certificate";
        // pid_ is still -1 here, so the destructor only removes the directory.
        return;
      }
      std::ifstream in(cert);
      certPem_.assign(std::istreambuf_iterator<char>(in), {});
      // Unbound picks the protocol of an interface by its port number, so naming the same port as
      // https-port or tls-port is what turns the encryption on.
      c << "  interface: 127.0.0.1@" << tlsPort_ << (https ? "\n  https-port: " : "\n  tls-port: ")
        << tlsPort_
        << "\n  tls-service-key: \"" << key << "\"\n  tls-service-pem: \"" << cert << "\"\n";
    }
    // These lines still belong to the server clause, so they must come before remote-control opens
    // another.
    for (const auto& l : serverLines) c << "  " << l << "\n";
    c << "remote-control:\n  control-enable: no\n";
    // The temporary stream is flushed and closed at the end of this statement, before unbound
    // reads the file.
    std::ofstream(dir_ / "unbound.conf") << c.str();

    std::string bin = "/usr/sbin/unbound", conf = (dir_ / "unbound.conf").string();
    std::vector<char*> args = {bin.data(), const_cast<char*>("-d"), const_cast<char*>("-c"),
                               conf.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Some systems report a failed exec only through the child's exit status, so access() checks
    // for the binary first.
    if (access(bin.c_str(), X_OK) != 0 ||
        posix_spawn(&pid_, bin.c_str(), &fa, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
      why_ = "unbound is not installed";
    }
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0 && !WaitReady()) why_ = "unbound did not start: " + Log();
  }
  ~Unbound() {
    // The guard matters: kill with -1 would signal every process the user may signal. Waiting
    // reaps the child and ensures it has stopped writing to the directory before that is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string TlsAddr() const { return "127.0.0.1:" + std::to_string(tlsPort_); }
  const std::string& CertPem() const { return certPem_; }

  std::string Log() const {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Queries for "<name> <type> IN" in the query log.
  int Queries(const std::string& name, const std::string& type) const {
    // The leading space stops a longer name from matching: "a.example.com." does not count for
    // "example.com.". The name must be spelled as the log prints it, final dot included.
    std::string needle = " " + name + " " + type + " IN";
    std::string log = Log();
    int n = 0;
    for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  // Handed out by reference so the caller can increment it; the first instance gets 1.
  static int& Seq() {
    static int s = 0;
    return s;
  }
  // Readiness: the UDP port answers a query (the probe name is kept out of the counts).
  bool WaitReady() {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    s.open(asio::ip::udp::v4());
    s.non_blocking(true);
    auto probe = *dnsmsg::Msg::NewQuery("ready.probe", dnsmsg::kTypeA).Pack();
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port_);
    for (int i = 0; i < 200; ++i) {
      boost::system::error_code ec;
      // Send errors are ignored, because the probe is repeated on each round until unbound
      // listens.
      s.send_to(asio::buffer(probe), to, 0, ec);
      pollfd p{s.native_handle(), POLLIN, 0};
      // With 200 rounds of at most 50 ms, the wait gives up after about ten seconds. The child is
      // then still running and pid_ is kept for the destructor to stop it.
      if (::poll(&p, 1, 50) > 0) return true;  // bounded wait for the reply
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // This waitpid has already reaped the child, so its id may be reused; clearing it keeps
        // the destructor from signalling a stranger.
        pid_ = -1;
        return false;
      }
    }
    return false;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0, tlsPort_ = 0;
  pid_t pid_ = -1;
  std::string why_, certPem_;
};

}  // namespace veyra::dns::testing
