// Echo transfers through the Hysteria client and the fixture server over the engine's QUIC on
// loopback, plain and with XPlus. Both ends run in this one process, so the CPU figure
// (process CPU seconds per GiB echoed) covers client and server together; the difference
// between the carriers is what XPlus costs both ends.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>

#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria/core/client.h"
#include "engine/transport/hysteria/core/test_quic_server.h"
#include "engine/transport/hysteria/transport/quic_session.h"
#include "engine/transport/hysteria/udp/obfs_udp_conn.h"
#include "engine/transport/hysteria/udp/test_support.h"

namespace hy = veyra::transport::hysteria;
namespace veyra_rt = veyra::runtime;
using veyra::constant::Task;

namespace {

// User plus system time of the whole process, summed over its threads, so the difference of two
// calls covers work done off the calling thread. For example, 1 s 500000 us user and 0 s 250000 us
// system give 1.75.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs in lockstep on one stream: a chunk goes out and must come back whole before the next is
// written. The client is held by reference, so it must outlive the coroutine. The echoed bytes are
// counted, not compared.
Task<bool> Echo(hy::core::Client& c, std::shared_ptr<hy::udp::PacketDialer> d, std::size_t total) {
  auto s = co_await c.DialTCP("example.com", 80, d);
  if (!s) {
    std::fprintf(stderr, "dial: %s\n", s.error().Message().c_str());
    co_return false;
  }
  constexpr std::size_t kChunk = 256 << 10;
  std::vector<std::byte> buf(kChunk, std::byte{7}), got(kChunk);
  // A total that is no multiple of kChunk is rounded up to one; 32 MiB makes exactly 128 rounds.
  for (std::size_t off = 0; off < total; off += kChunk) {
    auto w = co_await (*s)->Write(buf);
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().Message().c_str());
      co_return false;
    }
    auto r = co_await veyra::transport::socks5::ReadFull(**s, got);
    if (!r) {
      std::fprintf(stderr, "read: %s\n", r.error().Message().c_str());
      co_return false;
    }
  }
  (*s)->Close();
  co_return true;
}

void BM_LoopbackEcho(benchmark::State& st) {
  const bool xplus = st.range(0) != 0;
  if (!veyra::quic::testing::TestCert().cred) {
    st.SkipWithError("openssl could not make a certificate");
    return;
  }
  auto srv = std::make_shared<hy::testing::FixtureServer>();
  hy::obfs::ObfuscatorPtr o;
  if (xplus) o = std::make_shared<hy::obfs::XPlusObfuscator>(hy::testing::B("sesame"));
  veyra::constant::PacketConnPtr spc = hy::udp::testing::LoopbackSocket();
  // Taken while spc still owns the raw socket, since the steps below move it away and the client
  // needs this address to dial.
  const std::string addr = veyra::constant::EndpointOf(spc->LocalAddr())->String();
  if (o) spc = std::make_unique<hy::udp::ObfsUDPConn>(std::move(spc), o);
  auto ep = hy::testing::StartServer(srv, std::move(spc));
  hy::core::ClientConfig cfg;
  cfg.ServerAddr = addr;
  cfg.SendBPS = cfg.RecvBPS = 12'500'000;
  cfg.Obfuscator = o;
  cfg.TLS.ServerName = "localhost";
  cfg.TLS.InsecureSkipVerify = true;
  cfg.TLS.NextProtos = {"hysteria"};
  cfg.QUIC.EnableDatagrams = true;
  cfg.QUIC.MaxStreamReceiveWindow = 15728640;
  cfg.QUIC.MaxConnectionReceiveWindow = 67108864;
  srv->opt.recvBPS = 12'500'000;  // the grant of the benchmark: 100 Mbit/s
  cfg.Congestion = [](std::uint64_t bps) {
    return hy::congestion::NewBrutalSender(static_cast<std::int64_t>(bps));
  };
  hy::core::Client client(std::move(cfg), hy::transport::DefaultClientTransport(),
                          veyra_rt::DefaultExecutor());
  auto dialer = std::make_shared<hy::udp::testing::LoopbackDialer>();
  const std::size_t total = 32 << 20;
  // Read after the set-up above, which therefore stays out of the CPU figure.
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : st) {
    // Blocks until the coroutine ends, which keeps the references passed to it valid.
    if (!veyra_rt::RunSync(Echo(client, dialer, total))) {
      st.SkipWithError("echo failed");
      break;
    }
  }
  // Counts both directions: one iteration of 32 MiB is 0.0625 GiB here, while the bytes processed
  // below count it once.
  const double gib = static_cast<double>(st.iterations()) * 2.0 * total / (1 << 30);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * total));
  // Sampled before the closes below, so teardown is not charged to the transfer.
  st.counters["cpu_s_per_GiB_both_ends"] = (ProcessCpuSeconds() - cpu0) / gib;
  (void)client.Close();
  ep->Close();
}
// Timed by the wall clock, as the benchmark thread mostly waits in RunSync and its own CPU time
// would say little about throughput.
BENCHMARK(BM_LoopbackEcho)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("xplus")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
