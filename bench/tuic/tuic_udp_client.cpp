// The datagram half of bench/tuic/tuic_bench.sh: one packet connection through the outbound
// given as a proxy-list entry (JSON), datagrams of SIZE bytes (default 1200) sent for SECONDS as
// fast as the connection takes them, while the echoed replies are counted:
//   veyra_bench_tuic_udp_client PROXY_JSON SECONDS [SIZE]
// The server side (veyra_bench_tuic_server_engine) echoes every datagram. Prints one line:
//   sent N/s  received M/s  client C CPU us/sent
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/adapter/parser.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"

namespace {

using namespace veyra;
using constant::Task;

std::atomic<std::uint64_t> sent{0}, received{0};

double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
std::atomic<bool> stop{false};

Task<void> Receive(std::shared_ptr<constant::PacketConn> pc) {
  std::vector<std::byte> buf(65536);
  while (!stop.load()) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return;
    received.fetch_add(1, std::memory_order_relaxed);
  }
}

Task<void> Send(std::shared_ptr<constant::PacketConn> pc, std::size_t size) {
  std::vector<std::byte> d(size, std::byte{0x5a});
  const auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:9"));
  while (!stop.load()) {
    auto w = co_await pc->WriteTo(d, to);
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().Message().c_str());
      co_return;
    }
    sent.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PROXY_JSON SECONDS [SIZE]\n", argv[0]);
    return 2;
  }
  auto mapping = nlohmann::ordered_json::parse(argv[1], nullptr, false);
  if (mapping.is_discarded()) return std::fprintf(stderr, "bad JSON\n"), 2;
  auto out = adapter::ParseProxy(mapping);
  if (!out) return std::fprintf(stderr, "%s\n", out.error().Message().c_str()), 1;
  const double seconds = std::atof(argv[2]);
  const std::size_t size = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 1200;
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = 9;
  auto pc = runtime::RunSync(
      (*out)->ListenPacketContext(context::Context::Background(), m, {}));
  if (!pc) return std::fprintf(stderr, "listen: %s\n", pc.error().Message().c_str()), 1;
  std::shared_ptr<constant::PacketConn> conn(std::move(*pc));
  const auto ex = conn->GetExecutor();
  runtime::Spawn(ex, Receive(conn), "udp receive");
  // First one echo, so the connection is up and authenticated before the flood and the clock
  // start (a flood of streams could hold the authentication back past the server's limit).
  {
    std::vector<std::byte> d(size, std::byte{0x5a});
    const auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:9"));
    for (int i = 0; i < 50 && received.load() == 0; ++i) {
      (void)runtime::RunSync(conn->WriteTo(d, to), ex);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (received.load() == 0) return std::fprintf(stderr, "no echo\n"), 1;
  }
  runtime::Spawn(ex, Send(conn, size), "udp send");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t s0 = sent.load(), r0 = received.load();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t s1 = sent.load(), r1 = received.load();
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  stop = true;
  std::printf("sent %8.0f/s  received %8.0f/s  client %5.2f CPU us/sent\n", (s1 - s0) / t,
              (r1 - r0) / t, s1 > s0 ? cpu * 1e6 / double(s1 - s0) : 0.0);
  std::fflush(stdout);
  std::_Exit(0);
}
