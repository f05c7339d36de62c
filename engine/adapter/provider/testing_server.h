// Test helpers of the provider package: a counting HTTP server and direct proxies by name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/parser.h"

namespace veyra::adapter::provider::test_support {

// An HTTP server on 127.0.0.1 that answers 204 to every request, counts requests per path and
// holds each answer briefly so that concurrent tests overlap and can be counted.
class CountingServer {
 public:
  CountingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which asks the system for any free one; getsockname reads back
    // the choice for Url.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known. A client may connect as soon as
    // the constructor returns.
    accept_ = std::thread([this] { Accept(); });
  }
  ~CountingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread is joined first: after it ends nothing adds to workers_, so the loop below
    // can walk the vector without the lock.
    accept_.join();
    for (auto& t : workers_) t.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path never requested is inserted with a count of 0, which leaves Total unchanged.
    return counts_[path];
  }
  int Total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [k, v] : counts_) n += v;
    return n;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept is the way out of the loop; the destructor's shutdown brings it about.
      if (c < 0) return;
      // Taken after accept returns, so a thread waiting for a connection does not block the
      // counters.
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[2048];
    // Reads up to the blank line that ends the headers, since a request may arrive in several
    // parts. A body is not waited for.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto sp = req.find(' ');
    // The text between the first two spaces: "GET /a HTTP/1.1" gives "/a". Without any space the
    // request is counted under the empty path.
    std::string path =
        sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    {
      std::unique_lock lock(mu_);
      ++counts_[path];
      // The peak is taken in the same locked step as the increment. The wait below releases the
      // lock, which lets other requests enter and raise it.
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      cv_.notify_all();
      // Hold until ten answers are pending, or briefly.
      cv_.wait_for(lock, std::chrono::milliseconds(30), [this] { return inFlight_ >= 10; });
      --inFlight_;
    }
    static const char kAnswer[] =
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(c, kAnswer, sizeof kAnswer - 1);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  int inFlight_ = 0, maxInFlight_ = 0;
};

inline std::vector<constant::ProxyPtr> Direct(const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  // The output follows the order of names, and each name must parse as a proxy because the result
  // is dereferenced at once.
  for (const auto& n : names) out.push_back(*ParseProxy({{"name", n}, {"type", "direct"}}));
  return out;
}

inline std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  const char* regions[] = {"HK", "US", "JP", "SG", "DE"};
  // Regions repeat every five while the number keeps names distinct: 0 gives "HK 0", 1 gives "US
  // 1" and 5 gives "HK 5".
  for (int i = 0; i < n; ++i) out.push_back(std::string(regions[i % 5]) + " " + std::to_string(i));
  return out;
}

}  // namespace veyra::adapter::provider::test_support
