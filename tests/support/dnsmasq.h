// dnsmasq on 127.0.0.1 as a test's upstream: answers the names given with `--address` entries,
// logs its queries, and is stopped with the fixture (or earlier by Stop).
#pragma once

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/dnsmsg/msg.h"
#include "tests/support/ci.h"
#include "tests/support/peer.h"

namespace veyra::testing {

// A port free on 127.0.0.1 for both UDP and TCP at the time of the call.
inline std::uint16_t FreeUdpTcpPort() {
  namespace asio = boost::asio;
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = u.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4());
    a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  return 0;
}

class Dnsmasq {
 public:
  // `addresses`: dnsmasq's "--address" values, such as "/example.test/10.1.2.3".
  explicit Dnsmasq(std::vector<std::string> addresses = {"/example.test/10.1.2.3"})
      : addresses_(std::move(addresses)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("veyra-dnsmasq-" + std::to_string(getpid()) + "-" + std::to_string(++Seq()));
    std::filesystem::create_directories(dir_);
  }
  ~Dnsmasq() {
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts it and waits until it answers; a taken port is retried with another.
  bool Start() {
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) {
      why_ = "dnsmasq is not installed";
      return false;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreeUdpTcpPort();
      std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                       "--keep-in-foreground",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--conf-file=/dev/null",
                                       "--listen-address=127.0.0.1",
                                       "--bind-interfaces",
                                       "--port=" + std::to_string(port_),
                                       "--user=root",
                                       "--pid-file",
                                       "--log-queries",
                                       "--log-facility=-",
                                       "--address=/ready.probe/127.0.0.9"};
      for (const auto& a : addresses_) argv.push_back("--address=" + a);
      peer_ = std::make_unique<Peer>(argv, dir_ / "log");
      if (WaitReady()) return true;
      peer_.reset();
    }
    why_ = "dnsmasq did not start: " + log_;
    return false;
  }
  void Stop() { peer_.reset(); }

  bool Ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return peer_ ? peer_->Log() : log_; }
  // How often it logged "query[<type>] <name>".
  int Queries(const std::string& name, const std::string& type) const {
    std::string needle = "query[" + type + "] " + name + " ";
    std::string log = Log();
    int n = 0;
    for (auto p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  static int& Seq() {
    static int s = 0;
    return s;
  }
  // Ready when the UDP port answers the probe name (bounded: 200 polls of 50 ms).
  bool WaitReady() {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::udp::socket s(io);
    s.open(asio::ip::udp::v4());
    auto probe = *dnsmsg::Msg::NewQuery("ready.probe", dnsmsg::kTypeA).Pack();
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port_);
    for (int i = 0; i < 200; ++i) {
      boost::system::error_code ec;
      s.send_to(asio::buffer(probe), to, 0, ec);
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        std::uint8_t buf[512];
        if (s.receive(asio::buffer(buf), 0, ec) > 0 && !ec) return true;
      }
      if (!peer_->Running()) break;
    }
    log_ = peer_->Log();
    return false;
  }

  std::vector<std::string> addresses_;
  std::filesystem::path dir_;
  std::unique_ptr<Peer> peer_;
  std::uint16_t port_ = 0;
  std::string why_, log_;
};

// Skips the test without dnsmasq; under CI a dnsmasq that cannot start fails it.
#define VEYRA_REQUIRE_DNSMASQ(d)                         \
  do {                                                   \
    if (!(d).Start()) {                                  \
      if (::veyra::testing::InCI()) FAIL() << (d).Why(); \
      GTEST_SKIP() << (d).Why();                         \
    }                                                    \
  } while (0)

}  // namespace veyra::testing
