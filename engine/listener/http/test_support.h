// Test helpers of the local proxy listeners: a fake routing core and a blocking client socket.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/constant/tunnel.h"

namespace veyra::listener::testing {

namespace asio = boost::asio;

// Connections a test leaves behind end on runtime threads; stopping the runtime before exit
// keeps them from running while the process's statics are destroyed.
class StopRuntime : public ::testing::Environment {
 public:
  void TearDown() override { runtime::Runtime::Default().Stop(); }
};
inline ::testing::Environment* const kStopRuntime =
    ::testing::AddGlobalTestEnvironment(new StopRuntime);

// Records what it is handed. Streams go to `redirect` (whatever their destination) or, when
// unset, are echoed back. Datagrams are recorded and dropped.
class FakeTunnel : public constant::Tunnel {
 public:
  std::optional<asio::ip::tcp::endpoint> redirect;
  // Streams go to their record's destination IP and port (before `redirect` and echoing).
  bool direct = false;

  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    auto ex = c->GetExecutor();
    std::optional<asio::ip::tcp::endpoint> to;
    {
      // Counted before the waiter can see the record, so the destructor waits for the task.
      std::lock_guard lock(mu_);
      tcp_.push_back(*m);
      ++active_;
      to = redirect;
      if (direct) {
        // An IP literal or "localhost" as host name counts as that address.
        boost::system::error_code ec;
        auto ip = m->DstIP.IsValid() ? asio::ip::make_address(m->DstIP.String(), ec)
                  : m->Host == "localhost" ? asio::ip::make_address("127.0.0.1", ec)
                                           : asio::ip::make_address(m->Host, ec);
        if (!ec) to = asio::ip::tcp::endpoint(ip, m->DstPort);
      }
      cv_.notify_all();
    }
    runtime::Spawn(ex, Serve(std::move(c), to), "fake tunnel");
  }
  // Streams still being served would outlive the test (and the process's static errors).
  ~FakeTunnel() override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return active_ == 0; });
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::string data(reinterpret_cast<const char*>(p->Data().data()), p->Data().size());
    p->Drop();  // before the record: the waiter may end the test at once
    std::lock_guard lock(mu_);
    udp_.push_back(*m);
    udpData_.push_back(std::move(data));
    cv_.notify_all();
  }
  constant::NatTable& GetNatTable() override { std::abort(); }

  // Waits (bounded) until n streams (datagrams) arrived; returns what was recorded.
  std::vector<constant::Metadata> WaitTCP(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return tcp_.size() >= n; });
    return tcp_;
  }
  std::vector<constant::Metadata> WaitUDP(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return udp_.size() >= n; });
    return udp_;
  }
  // Waits (bounded) until at most n streams are still being served.
  bool WaitActive(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return active_ <= n; });
  }
  std::vector<std::string> UDPData() {
    std::lock_guard lock(mu_);
    return udpData_;
  }

 private:
  constant::Task<void> Serve(constant::StreamPtr c, std::optional<asio::ip::tcp::endpoint> to) {
    co_await Serve1(std::move(c), to);
    std::lock_guard lock(mu_);  // notified under the lock: the destructor may be waiting
    --active_;
    cv_.notify_all();
  }
  static constant::Task<void> Serve1(constant::StreamPtr c,
                                     std::optional<asio::ip::tcp::endpoint> to) {
    if (!to) {
      std::byte buf[4096];
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n || !co_await c->Write(std::span(buf, *n))) break;
      }
      c->Close();
      co_return;
    }
    asio::ip::tcp::socket sock(c->GetExecutor());
    auto [ec] = co_await sock.async_connect(*to, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      c->Close();
      co_return;
    }
    net::TcpConn out(std::move(sock));
    co_await net::Relay(*c, out);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<constant::Metadata> tcp_, udp_;
  std::vector<std::string> udpData_;
  int active_ = 0;
};

// A blocking loopback client with a 5 s receive limit, so a fault fails instead of hanging.
class Client {
 public:
  explicit Client(const std::string& hostport) {
    auto colon = hostport.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
    inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Adopts an accepted socket.
  explicit Client(int fd) : fd_(fd), connected_(true) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the peer closes (or the time limit); `closed` tells which.
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, n);
    }
  }
  // Exactly n bytes (fewer on close or time limit).
  std::string Read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      auto k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, k);
    }
    return out;
  }
  // One message head (request or response) and, with Content-Length, its body.
  std::string ReadResponse() {
    std::string out = ReadHead();
    auto i = out.find("Content-Length: ");
    if (i != std::string::npos) out += Read(std::stoul(out.substr(i + 16)));
    return out;
  }
  std::string ReadHead() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// An origin on loopback that records each request head and answers "ok" with keep-alive;
// over TLS when given a server context. Its connections may outlive it (the client side
// decides when they end), so what they touch is shared with them.
class Origin {
 public:
  explicit Origin(std::shared_ptr<asio::ssl::context> tls = nullptr)
      : s_(std::make_shared<State>(std::move(tls))) {
    runtime::Spawn(s_->acc.get_executor(), Accept(s_), "origin");
  }
  ~Origin() {
    boost::system::error_code ec;
    s_->acc.close(ec);
  }
  asio::ip::tcp::endpoint Endpoint() const { return s_->acc.local_endpoint(); }
  std::vector<std::string> WaitHeads(std::size_t n) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s_->heads.size() >= n; });
    return s_->heads;
  }

 private:
  struct State {
    explicit State(std::shared_ptr<asio::ssl::context> t)
        : acc(runtime::DefaultExecutor(), {asio::ip::make_address("127.0.0.1"), 0}),
          tls(std::move(t)) {}
    asio::ip::tcp::acceptor acc;
    std::shared_ptr<asio::ssl::context> tls;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> heads;
  };

  static constant::Task<void> Accept(std::shared_ptr<State> st) {
    for (;;) {
      asio::ip::tcp::socket s(asio::make_strand(runtime::DefaultExecutor()));
      auto [ec] = co_await st->acc.async_accept(s, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = s.get_executor();
      runtime::Spawn(ex, Serve(st, std::move(s)), "origin conn");
    }
  }
  static constant::Task<void> Serve(std::shared_ptr<State> st, asio::ip::tcp::socket s) {
    constant::StreamPtr conn = std::make_unique<net::TcpConn>(std::move(s));
    if (st->tls)
      conn = std::make_unique<net::TlsConn>(std::move(conn), st->tls, net::TlsRole::Server);
    auto& c = *conn;
    std::string in;
    std::byte buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto n = co_await c.Read(buf);
        if (!n) co_return;
        in.append(reinterpret_cast<const char*>(buf), *n);
        continue;
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      {
        std::lock_guard lock(st->mu);
        st->heads.push_back(head);
      }
      st->cv.notify_all();
      std::string_view res = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (!co_await c.Write(std::as_bytes(std::span(res.data(), res.size())))) co_return;
    }
  }

  std::shared_ptr<State> s_;
};

// An origin on a thread of its own that runs `serve` on each accepted connection in turn, for
// answers a test scripts byte by byte.
class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(std::function<void(Client&)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        Client conn(c);
        serve(conn);
      }
    });
  }
  // Waits for the connection being served, then stops accepting.
  ~ScriptedOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  asio::ip::tcp::endpoint Endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace veyra::listener::testing
