// Test helpers: run a real client against a loopback socket and keep its first bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace veyra::component::sniffer::testutil {

// Under CI a missing peer fails the test; elsewhere the test may skip.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

inline bool HaveProgram(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A child process with its output discarded; killed and reaped on destruction.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Binds 127.0.0.1 port 0 and returns the port.
inline std::uint16_t BindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// The first TLS record a client sends to a loopback listener; `argv` gets the port appended
// through `withPort`.
template <class F>
std::optional<std::vector<std::uint8_t>> CaptureTLSRecord(F withPort) {
  Fd lis(socket(AF_INET, SOCK_STREAM, 0));
  std::uint16_t port = BindLoopback(lis.get());
  if (port == 0 || listen(lis.get(), 1) != 0) return std::nullopt;
  Child child(withPort(port));
  if (!child.Started() || !WaitReadable(lis.get(), 10000)) return std::nullopt;
  Fd c(accept(lis.get(), nullptr, nullptr));
  std::vector<std::uint8_t> got;
  std::uint8_t buf[4096];
  while (got.size() < 5 || got.size() < 5 + (std::size_t{got[3]} << 8 | got[4])) {
    if (!WaitReadable(c.get(), 10000)) return std::nullopt;
    ssize_t n = recv(c.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// The first datagram a client sends to a loopback UDP socket.
template <class F>
std::optional<std::vector<std::uint8_t>> CaptureDatagram(F withPort) {
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  std::uint16_t port = BindLoopback(s.get());
  if (port == 0) return std::nullopt;
  Child child(withPort(port));
  if (!child.Started() || !WaitReadable(s.get(), 10000)) return std::nullopt;
  std::vector<std::uint8_t> got(65536);
  ssize_t n = recv(s.get(), got.data(), got.size(), 0);
  if (n <= 0) return std::nullopt;
  got.resize(static_cast<std::size_t>(n));
  return got;
}

}  // namespace veyra::component::sniffer::testutil
