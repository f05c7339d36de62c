// TCP and UDP echo servers on loopback for interop tests, served by threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace veyra::testing {

// Loopback sockets and an echo pair built on them. Bound makes a socket on a port the kernel
// picks, BoundPort reads that number back, and Echo sends TCP bytes and UDP datagrams back to
// their sender from background threads. TCP and UDP get separate ports, so a client asks BoundPort
// for each descriptor.
inline std::uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// sin_port stays 0, which makes bind pick a free port. A stream socket still needs listen from the
// caller.
inline int Bound(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// TCP and UDP echo servers on one loopback port each, served by threads until destroyed.
struct Echo {
  int tcp = Bound(SOCK_STREAM), udp = Bound(SOCK_DGRAM);
  std::thread ta, tu;
  Echo() {
    listen(tcp, 16);
    ta = std::thread([fd = tcp] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;)
            for (ssize_t off = 0; off < n;) {
              // write may take only part of the data: with n = 1000 and 600 taken, off becomes 600
              // and the next round sends the other 400.
              ssize_t w = write(c, buf + off, std::size_t(n - off));
              if (w <= 0) break;
              off += w;
            }
          close(c);
        }).detach();
      }
    });
    tu = std::thread([fd = udp] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) return;
        // This exact datagram is the destructor's stop signal, so it is not echoed.
        if (n == 4 && std::memcmp(buf, "stop", 4) == 0) return;
        sendto(fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    // shutdown wakes the thread blocked in accept with an error, which ends its loop and lets join
    // return.
    shutdown(tcp, SHUT_RDWR);
    close(tcp);
    ta.join();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(BoundPort(udp));
    sendto(s, "stop", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    tu.join();
    close(udp);
  }
};

}  // namespace veyra::testing
