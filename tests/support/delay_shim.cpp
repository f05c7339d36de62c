// A delay and loss stage for kernels without netem, used by tests/support/netns.h and
// bench/congestion/congestion_bench.sh. Packets routed into a TUN device wait a fixed delay
// (or are dropped at random), then leave on an Ethernet device through a packet socket, so
// they pass that device's qdisc (the bench's tbf bottleneck) like any other traffic. One
// direction, IPv4; protocol-agnostic, so QUIC and TCP see the same path.
//   veyra_delay_shim <tun name> <out dev> <peer mac> <delay ms> <loss 0..1> [seed]
// Prints "ready" once the TUN exists (the caller then sets its address and routes), and at
// exit (SIGTERM/SIGINT) one JSON line of counters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

struct Held {
  Clock::time_point due;
  std::vector<unsigned char> data;
};

bool ParseMac(const char* s, unsigned char out[6]) {
  unsigned v[6];
  if (std::sscanf(s, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<unsigned char>(v[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <tun> <out dev> <peer mac> <delay ms> <loss> [seed]\n", argv[0]);
    return 2;
  }
  const auto delay = std::chrono::microseconds(
      static_cast<long long>(std::atof(argv[4]) * 1000.0));
  const double loss = std::atof(argv[5]);
  std::mt19937_64 rng(argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  unsigned char mac[6];
  if (!ParseMac(argv[3], mac)) {
    std::fprintf(stderr, "bad mac %s\n", argv[3]);
    return 2;
  }

  const int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (tun < 0) return perror("/dev/net/tun"), 1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (ioctl(tun, TUNSETIFF, &ifr) < 0) return perror("TUNSETIFF"), 1;

  const int out = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (out < 0) return perror("packet socket"), 1;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = static_cast<int>(if_nametoindex(argv[2]));
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, mac, 6);
  if (to.sll_ifindex == 0) return perror(argv[2]), 1;
  int sndbuf = 4 << 20;
  setsockopt(out, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  std::printf("ready\n");
  std::fflush(stdout);

  std::deque<Held> held;
  unsigned long long in = 0, dropped = 0, sent = 0, refused = 0;
  std::vector<unsigned char> buf(65536);
  while (!stop) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (!held.empty()) {
      const auto wait = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(held.front().due - Clock::now())
                 .count());
      ts.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(wait % 1'000'000'000);
      timeout = &ts;
    }
    pollfd p{tun, POLLIN, 0};
    if (ppoll(&p, 1, timeout, nullptr) < 0 && errno != EINTR) return perror("ppoll"), 1;
    for (;;) {
      const ssize_t n = read(tun, buf.data(), buf.size());
      if (n <= 0) break;
      ++in;
      if (loss > 0 && coin(rng) < loss) {
        ++dropped;
        continue;
      }
      held.push_back({Clock::now() + delay, {buf.begin(), buf.begin() + n}});
    }
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      const auto& h = held.front();
      // A full bottleneck queue refuses the packet: that is its tail drop.
      if (sendto(out, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0)
        ++refused;
      else
        ++sent;
      held.pop_front();
    }
  }
  std::printf("{\"in\":%llu,\"dropped\":%llu,\"sent\":%llu,\"refused\":%llu}\n", in, dropped,
              sent, refused);
  return 0;
}
