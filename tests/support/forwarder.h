// A counting TCP forwarder for tests, one thread per direction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/echo.h"

namespace veyra::testing {

// A TCP forwarder to a loopback port that counts connections, keeps the first line each client
// sends, and can cut every connection.
struct Forwarder {
  int lfd = Bound(SOCK_STREAM);
  std::uint16_t target;
  std::atomic<int> accepted{0};
  std::mutex mu;
  // First lines in the order they were completed, without their "\r\n"; guarded by mu.
  std::vector<std::string> banners;
  // Client and target sockets of the joined connections, added in pairs under mu so that Cut can
  // reach them.
  std::vector<int> fds;
  std::thread t;
  explicit Forwarder(std::uint16_t to) : target(to) {
    listen(lfd, 64);
    t = std::thread([this] {
      for (;;) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the target is dialled, so a client whose onward connection fails counts
        // too.
        ++accepted;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(c);
          close(s);
          continue;
        }
        {
          std::lock_guard l(mu);
          fds.push_back(c);
          fds.push_back(s);
        }
        std::thread([this, c, s] { Pump(c, s, true); }).detach();
        std::thread([this, c, s] { Pump(s, c, false); }).detach();
      }
    });
  }
  void Pump(int from, int to, bool record) {
    char buf[65536];
    std::string first;
    for (ssize_t n; (n = read(from, buf, sizeof buf)) > 0;) {
      // A line may be split over reads: "PING 1\r" then "\nrest" is joined in first and gives the
      // banner "PING 1". Once first holds a '\n', nothing more is collected.
      if (record && first.find('\n') == std::string::npos) {
        first.append(buf, std::size_t(n));
        if (auto e = first.find("\r\n"); e != std::string::npos) {
          std::lock_guard l(mu);
          banners.push_back(first.substr(0, e));
        }
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would by default end
      // the whole test process.
      if (send(to, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
    }
    // Passes on only the end of this direction, so the other pump can still deliver a reply.
    shutdown(to, SHUT_WR);
  }
  void Cut() {
    std::lock_guard l(mu);
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
  }
  std::uint16_t Port() const { return BoundPort(lfd); }
  ~Forwarder() {
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    t.join();
    // Runs after the accept thread is joined: no new pair can enter fds behind Cut's back.
    Cut();
  }
};

}  // namespace veyra::testing
