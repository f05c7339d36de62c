// Two network namespaces joined by a veth pair, for tests that need a real path between two
// hosts, optionally with delay and loss on it. This kernel has no netem: a TUN stage
// (tests/support/delay_shim.cpp, run by the fixture inside the sending namespace) holds or
// drops the packets of one direction before they go onto the veth.
//
//   // CMake: veyra_netns_test(<test target>) builds the shim and compiles its path in.
//   #include "tests/support/netns.h"
//   using veyra::testing::NetnsPair;
//   NetnsPair net({.aToB = {.delayMs = 20, .loss = 0.02, .seed = 1}, .bToA = {.delayMs = 20}});
//   if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());     // fails under CI=true, else skips
//   {
//     auto in = net.Enter(NetnsPair::kB);  // this thread is in B until `in` goes
//     ... bind sockets to net.AddrB() (they stay in B for their whole life) ...
//   }
//   Peer server(net.Command(NetnsPair::kB, {"nginx", ...}), log);  // a process inside B
//   int rc = net.Run(NetnsPair::kA, {"ping", "-c1", net.AddrB()});  // exit code
//
// A is 10.99.0.1/24, B 10.99.0.2/24 (the namespaces are private, so every pair may use the
// same addresses). Namespace and device names hold the pid and a per-process counter, so test
// processes running side by side do not meet; leftovers of an earlier process with the same
// pid are deleted first. The destructor stops the shims and deletes both namespaces (the veth
// and TUN devices go with them). Needs root and `ip` (iproute2).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ci.h"

extern char** environ;

// In a GoogleTest body: fails under CI, else skips with "namespaces unavailable: <why>".
#define NETNS_UNAVAILABLE(why)                          \
  do {                                                  \
    if (::veyra::testing::InCI()) {                     \
      FAIL() << why;                                    \
    } else {                                            \
      GTEST_SKIP() << "namespaces unavailable: " << why; \
    }                                                   \
  } while (0)

namespace veyra::testing {

// One direction's path: a delay of zero and no loss runs no shim that way.
struct PathShape {
  double delayMs = 0;
  double loss = 0;  // fraction of packets dropped, 0..1
  std::uint64_t seed = 1;
  bool Shaped() const { return delayMs > 0 || loss > 0; }
};

struct NetnsOptions {
  PathShape aToB;
  PathShape bToA;
};

// The shim's counters, read when it stops.
struct ShimCounters {
  std::uint64_t in = 0, dropped = 0, sent = 0, refused = 0;
};

class NetnsPair {
 public:
  enum Side { kA = 0, kB = 1 };

  explicit NetnsPair(NetnsOptions opt = {}) : opt_(opt) {
    static std::atomic<int> counter{0};
    const int k = counter++;
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(k);
    for (int s = 0; s < 2; ++s) {
      const char side = s == kA ? 'a' : 'b';
      ns_[s] = "veyra-t" + tag + side;
      dev_[s] = "vn" + tag + side;  // at most 15 bytes: pid ≤ 7 digits
      tun_[s] = "vt" + tag + side;
    }
    error_ = Setup();
  }
  ~NetnsPair() {
    for (int s = 0; s < 2; ++s) StopShim(static_cast<Side>(s));
    for (int s = 0; s < 2; ++s)
      if (made_[s]) Exec({"ip", "netns", "del", ns_[s]});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool Ok() const { return error_.empty(); }
  // Why setting up failed (empty when Ok).
  const std::string& Error() const { return error_; }

  const std::string& Name(Side s) const { return ns_[s]; }    // the namespace's name
  const std::string& Device(Side s) const { return dev_[s]; }  // its veth end
  std::string Addr(Side s) const { return s == kA ? "10.99.0.1" : "10.99.0.2"; }
  std::string AddrA() const { return Addr(kA); }
  std::string AddrB() const { return Addr(kB); }

  // `argv` run inside namespace `s` (through `ip netns exec`), for Peer or posix_spawn.
  std::vector<std::string> Command(Side s, std::vector<std::string> argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", ns_[s]};
    out.insert(out.end(), std::make_move_iterator(argv.begin()),
               std::make_move_iterator(argv.end()));
    return out;
  }
  // Runs `argv` inside namespace `s` to its end: its exit code (-1 when it could not run);
  // its output (stdout and stderr) in *output when given.
  int Run(Side s, std::vector<std::string> argv, std::string* output = nullptr) const {
    return Exec(Command(s, std::move(argv)), output);
  }

  // Moves the calling thread into namespace `s` until the guard is destroyed. Sockets keep
  // the namespace they were made in, so a test may make each side's sockets in its own
  // namespace and then run both on any thread.
  class Guard {
   public:
    Guard(const std::string& ns, std::string* err) {
      old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (old_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (err) *err = "cannot enter namespace " + ns;
        if (old_ >= 0) close(old_);
        old_ = -1;
      }
      if (fd >= 0) close(fd);
    }
    ~Guard() {
      if (old_ < 0) return;
      setns(old_, CLONE_NEWNET);
      close(old_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool Ok() const { return old_ >= 0; }

   private:
    int old_ = -1;
  };
  [[nodiscard]] Guard Enter(Side s) const { return Guard(ns_[s], nullptr); }

  // Stops the shim of the direction that leaves `from` (if one runs): its counters.
  std::optional<ShimCounters> StopShim(Side from) {
    Shim& sh = shim_[from];
    if (sh.pid <= 0) return std::nullopt;
    kill(sh.pid, SIGTERM);  // `ip netns exec` execs the shim: the pid is the shim's
    std::string out = ReadAll(sh.out);
    int status = 0;
    waitpid(sh.pid, &status, 0);
    close(sh.out);
    sh = {};
    ShimCounters c;
    const auto nl = out.rfind('{');
    if (nl == std::string::npos ||
        std::sscanf(out.c_str() + nl,
                    "{\"in\":%lu,\"dropped\":%lu,\"sent\":%lu,\"refused\":%lu}", &c.in,
                    &c.dropped, &c.sent, &c.refused) != 4)
      return std::nullopt;
    return c;
  }

  // Root and `ip` are there (and the TUN device when a shim is asked for); else why not.
  static std::string Unavailable(bool shim) {
    if (geteuid() != 0) return "needs root";
    if (Exec({"ip", "-V"}) != 0) return "`ip` (iproute2) is missing";
    struct stat st{};
    if (shim && stat("/dev/net/tun", &st) != 0) return "/dev/net/tun is missing";
    return {};
  }

 private:
  struct Shim {
    pid_t pid = -1;
    int out = -1;
  };

  static std::string Mac(int s) { return s == kA ? "02:76:79:00:00:01" : "02:76:79:00:00:02"; }

  std::string Setup() {
    if (auto why = Unavailable(opt_.aToB.Shaped() || opt_.bToA.Shaped()); !why.empty())
      return why;
    std::string out;
    auto must = [&](std::vector<std::string> argv) {
      if (Exec(argv, &out) == 0) return true;
      std::string cmd;
      for (auto& a : argv) cmd += a + " ";
      out = cmd + "failed: " + out;
      return false;
    };
    for (int s = 0; s < 2; ++s) {
      Exec({"ip", "netns", "del", ns_[s]});  // a leftover of an earlier process with this pid
      if (!must({"ip", "netns", "add", ns_[s]})) return out;
      made_[s] = true;
    }
    if (!must({"ip", "link", "add", dev_[kA], "address", Mac(kA), "netns", ns_[kA], "type",
               "veth", "peer", "name", dev_[kB], "address", Mac(kB), "netns", ns_[kB]}))
      return out;
    for (int s = 0; s < 2; ++s) {
      if (!must({"ip", "-n", ns_[s], "link", "set", "lo", "up"}) ||
          !must({"ip", "-n", ns_[s], "addr", "add", Addr(Side(s)) + "/24", "dev", dev_[s]}) ||
          !must({"ip", "-n", ns_[s], "link", "set", dev_[s], "up"}))
        return out;
      // The shaped direction leaves through the TUN device but arrives on the veth.
      Guard in(ns_[s], &out);
      if (!in.Ok()) return out;
      for (const char* k : {"all", "default"})
        std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + k + "/rp_filter") << "0\n";
    }
    for (int s = 0; s < 2; ++s) {
      const PathShape& p = s == kA ? opt_.aToB : opt_.bToA;
      if (!p.Shaped()) continue;
      if (auto e = StartShim(Side(s), p); !e.empty()) return e;
      const std::string peer = Addr(s == kA ? kB : kA);
      {
        // The shim carries IPv4 only: no IPv6 chatter of the TUN device's own.
        Guard in(ns_[s], &out);
        if (!in.Ok()) return out;
        std::ofstream("/proc/sys/net/ipv6/conf/" + tun_[s] + "/disable_ipv6") << "1\n";
      }
      if (!must({"ip", "-n", ns_[s], "link", "set", tun_[s], "up", "mtu", "1500"}) ||
          !must({"ip", "-n", ns_[s], "route", "replace", peer + "/32", "dev", tun_[s], "src",
                 Addr(Side(s))}))
        return out;
      Guard in(ns_[s], &out);
      if (!in.Ok()) return out;
      std::ofstream("/proc/sys/net/ipv4/conf/" + tun_[s] + "/rp_filter") << "0\n";
    }
    return {};
  }

  std::string StartShim(Side s, const PathShape& p) {
#ifdef VEYRA_DELAY_SHIM
    const std::string shim = VEYRA_DELAY_SHIM;
#else
    const std::string shim = "veyra_delay_shim";  // the target lacks veyra_netns_test()
#endif
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const int peer = s == kA ? kB : kA;
    char delay[32], loss[32];
    std::snprintf(delay, sizeof delay, "%g", p.delayMs);
    std::snprintf(loss, sizeof loss, "%g", p.loss);
    const pid_t pid = Spawn(Command(s, {shim, tun_[s], dev_[s], Mac(peer), delay, loss,
                                        std::to_string(p.seed)}),
                            fds[1], false);
    close(fds[1]);
    if (pid <= 0) {
      close(fds[0]);
      return "cannot start " + shim;
    }
    shim_[s] = {pid, fds[0]};
    // The shim prints "ready" once its TUN device exists; a pipe read, with a bound.
    std::string line;
    char c;
    pollfd pf{fds[0], POLLIN, 0};
    while (line.size() < 64 && poll(&pf, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      line += c;
    if (line != "ready") return shim + " did not start (" + line + ")";
    return {};
  }

  // Starts argv with stdout on `out` (stderr too when `both`); its pid, or -1.
  static pid_t Spawn(const std::vector<std::string>& argv, int out, bool both) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (both) posix_spawn_file_actions_adddup2(&fa, out, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return out;
      }
    }
  }

  static int Exec(const std::vector<std::string>& argv, std::string* output = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = Spawn(argv, fds[1], true);
    close(fds[1]);
    if (pid <= 0) {
      close(fds[0]);
      return -1;
    }
    std::string out = ReadAll(fds[0]);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (output) *output = std::move(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  NetnsOptions opt_;
  std::string ns_[2], dev_[2], tun_[2];
  bool made_[2] = {false, false};
  Shim shim_[2];
  std::string error_;
};

}  // namespace veyra::testing
