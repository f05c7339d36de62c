// veyra_bench_process [lookups]: 20 child processes hold 250 listening TCP sockets each on
// 127.0.0.1; the last socket of the last child is looked up, by FindProcessName in this process
// and by `ss -Htnp 'sport = :P'` as its own process, side by side. Prints the median wall time
// per lookup of each and the CPU time (ours: this process; ss: its reaped children).
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/component/process/process.h"

namespace {

// Fills the machine with listening sockets held by forked children, then times two ways of finding
// the owner of one port. Each child sends its last port through a pipe, and the parent waits for
// it before forking the next, so `target` ends as the last child's port. The two loops run one
// after the other over the same sockets. The children are killed and reaped only after the CPU
// figures are taken, since reaping them earlier would add their own time to that of ss.
constexpr int kProcs = 20, kPerProc = 250;

// The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
// descriptor is left open on purpose: the socket must go on listening while the process lives.
std::uint16_t Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
    std::exit(3);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  // User plus system time: 1 s and 200,000 us of user time with 300,000 us of system time give
  // 1.5.
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy. The list must not be empty, and an even count takes the upper of the two
// middle values: index 100 of 200.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int lookups = argc > 1 ? std::atoi(argv[1]) : 200;
  // Set before the forks, because children inherit the limit.
  rlimit nofile{4096, 4096};
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  std::vector<pid_t> kids;
  std::uint16_t target = 0;
  for (int p = 0; p < kProcs; ++p) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 3;
    pid_t pid = ::fork();
    if (pid == 0) {
      std::uint16_t last = 0;
      for (int i = 0; i < kPerProc; ++i) last = Listen();
      ::write(pipefd[1], &last, sizeof last);
      ::pause();
      _exit(0);
    }
    ::read(pipefd[0], &target, sizeof target);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    kids.push_back(pid);
  }
  auto ip = *veyra::netip::Addr::Parse("127.0.0.1");
  std::vector<double> ours, theirs;
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  for (int i = 0; i < lookups; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto r = veyra::component::process::FindProcessName("tcp", ip, target);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    if (!r) {
      std::fprintf(stderr, "lookup failed: %s\n", r.error().String().c_str());
      return 1;
    }
  }
  double ourCpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  // The quotes keep the filter one argument for ss when the shell splits the line.
  std::string cmd = "ss -Htnp 'sport = :" + std::to_string(target) + "' >/dev/null";
  double child0 = CpuSeconds(RUSAGE_CHILDREN);
  for (int i = 0; i < lookups; ++i) {
    auto t = std::chrono::steady_clock::now();
    // system() waits for its shell, which is what brings the time of the shell and of ss into
    // RUSAGE_CHILDREN.
    if (std::system(cmd.c_str()) != 0) return 1;
    theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  double ssCpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
  for (pid_t k : kids) ::kill(k, SIGTERM);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  std::printf("%d sockets in %d processes, %d lookups each\n", kProcs * kPerProc, kProcs, lookups);
  std::printf("FindProcessName: median %.3f ms, CPU %.3f ms per lookup\n", Median(ours) * 1e3,
              ourCpu / lookups * 1e3);
  std::printf("ss -Htnp:        median %.3f ms, CPU %.3f ms per lookup (with its shell)\n",
              Median(theirs) * 1e3, ssCpu / lookups * 1e3);
  std::printf("ratio (ours / ss, median): %.2f\n", Median(ours) / Median(theirs));
}
