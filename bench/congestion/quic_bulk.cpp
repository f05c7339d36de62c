// The engine side of bench/congestion/congestion_bench.sh: one bulk stream over the engine's
// QUIC transport, engine to engine, the sender running the congestion controller it is given.
//   veyra_bench_congestion_quic recv <ip:port> [streams]
//       accepts one connection and its streams (1 by default), reads them to the end, then
//       prints {"bytes":N,"seconds":S} (S from the first byte to the last FIN)
//   veyra_bench_congestion_quic send <ip:port> <controller> <seconds> [streams]
//       writes for that long on each stream, then the FINs. Controllers are the TUIC names
//       ("bbr_nimb_v1", "bbr" for v2, "cubic", "new_reno"); "default" keeps the transport's
//       own NewReno. Several streams lift the transport's per-stream limit of unacknowledged
//       bytes by that factor (a diagnosis of that limit; the benchmark's figures use one).
//       VEYRA_CC_SEND_BUFFER sets the per-stream unacknowledged budget in bytes (the
//       transport's default otherwise). With VEYRA_CC_TRACE set, the sender's mode, recovery
//       state, window, app-limited flag, estimates and sampler totals (BBR) go to stderr every
//       VEYRA_CC_TRACE ms (250 when it is not a number).
// Only this file touches the QUIC session API.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/test_tls.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/congestion/bbr_sender.h"
#include "engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace {

using namespace veyra;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using constant::Task;
using Clock = std::chrono::steady_clock;

// Datagrams fill a 1500-byte IPv4 path (the size TCP's 1448-byte segments fill).
constexpr std::size_t kDatagram = 1452;

quic::ConnectionConfig Config() {
  quic::ConnectionConfig cfg;
  cfg.maxDatagramSize = kDatagram;
  cfg.idleTimeout = std::chrono::seconds(10);
  if (const char* b = std::getenv("VEYRA_CC_SEND_BUFFER"); b && std::atoll(b) > 0)
    cfg.streamSendBuffer = static_cast<std::size_t>(std::atoll(b));
  return cfg;
}

Task<constant::PacketConnPtr> Bound(netip::AddrPort at) {
  udp::socket s(co_await asio::this_coro::executor,
                udp::endpoint(asio::ip::make_address(at.addr().String()), at.port()));
  s.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  s.set_option(asio::socket_base::send_buffer_size(8 << 20));
  co_return std::make_unique<net::UdpConn>(std::move(s));
}

struct ReadStats {
  std::uint64_t total = 0;
  Clock::time_point first{};
  bool failed = false;
};

Task<void> ReadOne(quic::StreamConn& st, ReadStats& stats) {
  std::vector<std::byte> buf(1 << 16);
  for (;;) {
    auto n = co_await st.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return;
      std::fprintf(stderr, "read: %s\n", n.error().Message().c_str());
      stats.failed = true;
      co_return;
    }
    if (stats.total == 0 && *n > 0) stats.first = Clock::now();
    stats.total += *n;
  }
}

// Streams i.. read side by side.
Task<void> ReadFrom(std::vector<quic::StreamConnPtr>& sts, std::size_t i, ReadStats& stats) {
  if (i + 1 < sts.size()) {
    co_await (ReadOne(*sts[i], stats) && ReadFrom(sts, i + 1, stats));
  } else {
    co_await ReadOne(*sts[i], stats);
  }
}

Task<int> Receive(netip::AddrPort at, int streams) {
  auto ep = quic::Endpoint::New(co_await Bound(at));
  ep->Listen(Config(), quic::testing::MakeTls);
  std::printf("ready\n");
  std::fflush(stdout);
  auto s = co_await ep->Accept();
  if (!s) {
    std::fprintf(stderr, "accept: %s\n", s.error().Message().c_str());
    co_return 1;
  }
  std::vector<quic::StreamConnPtr> sts;
  for (int i = 0; i < streams; ++i) {
    auto st = co_await (*s)->AcceptStream();
    if (!st) {
      std::fprintf(stderr, "stream: %s\n", st.error().Message().c_str());
      co_return 1;
    }
    sts.push_back(std::move(*st));
  }
  ReadStats stats;
  co_await ReadFrom(sts, 0, stats);
  if (stats.failed) co_return 1;
  const double secs = std::chrono::duration<double>(Clock::now() - stats.first).count();
  std::printf("{\"bytes\":%llu,\"seconds\":%.3f}\n", static_cast<unsigned long long>(stats.total),
              secs);
  std::fflush(stdout);
  (*s)->Close(0, "done");
  // The session offers nothing to await its CONNECTION_CLOSE leaving; without it the sender
  // would wait for its idle time-out.
  asio::steady_timer linger(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await linger.async_wait(asio::use_awaitable);
  ep->Close();
  co_return 0;
}

// Runs on the endpoint's executor, where the sender lives, until the transfer is done;
// `keep` holds the connection, and so the sender, for as long. One line per `period`.
Task<void> Trace(std::shared_ptr<quic::Session> keep, quic::CongestionControl* cc,
                 std::shared_ptr<std::atomic<bool>> done, std::chrono::milliseconds period) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (;;) {
    t.expires_after(period);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || *done) co_return;
    int mode = -1, recovery = -1, appLimited = -1;
    long long tracked = -1;            // packets whose send state the BBR sampler holds
    long long acked = -1, lost = -1;   // the sampler's totals (bytes)
    double estimate = -1, maxBw = -1;  // Mbit/s: the pacer's rate, the delivery-rate filter
    long long budget = -1;             // the pacer's bytes now
    if (auto* v1 = dynamic_cast<transport::tuic::congestion::BbrSender*>(cc)) {
      mode = static_cast<int>(v1->GetMode());
      recovery = static_cast<int>(v1->GetRecoveryState());
      appLimited = v1->Sampler().IsAppLimited();
      tracked = static_cast<long long>(v1->Sampler().Tracked());
      acked = v1->Sampler().TotalBytesAcked();
      lost = v1->Sampler().TotalBytesLost();
      estimate =
          static_cast<double>(transport::tuic::congestion::AdjustedRate(v1->BandwidthEstimate())) *
          8 / 1e6;
      maxBw = static_cast<double>(v1->MaxBandwidth()) / 1e6;
      budget = v1->GetPacer().Budget(Clock::now());
    } else if (auto* v2 = dynamic_cast<transport::tuic::congestion_v2::BbrSender*>(cc)) {
      mode = static_cast<int>(v2->GetMode());
      recovery = static_cast<int>(v2->GetRecoveryState());
      appLimited = v2->Sampler().IsAppLimited();
      tracked = static_cast<long long>(v2->Sampler().Queue().NumberOfPresentEntries());
      acked = v2->Sampler().TotalBytesAcked();
      lost = v2->Sampler().TotalBytesLost();
      estimate = static_cast<double>(v2->BandwidthForPacer()) * 8 / 1e6;
      maxBw = static_cast<double>(v2->MaxBandwidth()) / 1e6;
      budget = v2->GetPacer().Budget(Clock::now());
    }
    // The first stream's unacknowledged bytes, the connection's next timer from now (ms; -1:
    // none), its smoothed and minimum RTT (ms).
    const quic::Connection& c = keep->Conn();
    const auto now = Clock::now();
    const quic::Instant next = c.NextTimeout();
    const auto ms = [](quic::Duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    std::fprintf(stderr,
                 "trace %.2f mode %d rec %d cwnd %lld app-limited %d tracked %lld unacked %zu "
                 "timer %.1f srtt %.1f minrtt %.1f pace %.1f maxbw %.1f budget %lld acked %lld "
                 "lost %lld\n",
                 std::chrono::duration<double>(now - start).count(), mode, recovery,
                 static_cast<long long>(cc->GetCongestionWindow()), appLimited, tracked,
                 c.Unacknowledged(0), next == quic::Instant{} ? -1.0 : ms(next - now),
                 ms(c.Rtt().SmoothedRTT()), ms(c.Rtt().MinRTT()), estimate, maxBw, budget, acked,
                 lost);
  }
}

// Writes until `end`, then the FIN; `failed` is set on an error.
Task<void> WriteOne(quic::StreamConn& st, Clock::time_point end, bool& failed) {
  std::vector<std::byte> chunk(1 << 18, std::byte{0x5a});
  while (Clock::now() < end) {
    if (auto w = co_await st.Write(chunk); !w) {
      std::fprintf(stderr, "write: %s\n", w.error().Message().c_str());
      failed = true;
      co_return;
    }
  }
  if (auto w = st.CloseWrite(); !w) failed = true;
}

Task<void> WriteFrom(std::vector<quic::StreamConnPtr>& sts, std::size_t i, Clock::time_point end,
                     bool& failed) {
  if (i + 1 < sts.size()) {
    co_await (WriteOne(*sts[i], end, failed) && WriteFrom(sts, i + 1, end, failed));
  } else {
    co_await WriteOne(*sts[i], end, failed);
  }
}

Task<int> Send(netip::AddrPort to, std::string controller, double seconds, int streams) {
  auto ep = quic::Endpoint::New(co_await Bound(netip::AddrPort(netip::Addr::IPv4Unspecified(), 0)));
  auto s = ep->Dial(constant::MakeUDPAddr(to), Config(), quic::testing::MakeTls);
  auto traceDone = std::make_shared<std::atomic<bool>>(false);
  if (!s) {
    std::fprintf(stderr, "dial: %s\n", s.error().Message().c_str());
    co_return 1;
  }
  if (controller != "default") {
    auto cc = transport::tuic::common::NewCongestionController(controller, kDatagram, 0);
    if (!cc) {
      std::fprintf(stderr, "unknown controller %s\n", controller.c_str());
      co_return 2;
    }
    if (const char* tr = std::getenv("VEYRA_CC_TRACE")) {
      const auto period = std::chrono::milliseconds(std::atoi(tr) > 0 ? std::atoi(tr) : 250);
      asio::co_spawn(ep->GetExecutor(), Trace(*s, cc.get(), traceDone, period), asio::detached);
    }
    (*s)->SetCongestionControl(std::move(cc));
  }
  if (auto hs = co_await (*s)->Handshake(); !hs) {
    std::fprintf(stderr, "handshake: %s\n", hs.error().Message().c_str());
    co_return 1;
  }
  std::vector<quic::StreamConnPtr> sts;
  for (int i = 0; i < streams; ++i) {
    auto st = co_await (*s)->OpenStream();
    if (!st) co_return 1;
    sts.push_back(std::move(*st));
  }
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  bool failed = false;
  co_await WriteFrom(sts, 0, end, failed);
  if (failed) co_return 1;
  // Until the receiver, having read the FINs, closes.
  std::vector<std::byte> buf(64);
  (void)co_await sts[0]->Read(buf);
  *traceDone = true;
  ep->Close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto at = argc > 2 ? netip::AddrPort::Parse(argv[2]) : std::nullopt;
  if (!at || (mode != "recv" && mode != "send") || (mode == "send" && argc < 5)) {
    std::fprintf(stderr,
                 "usage: %s recv <ip:port> [streams] | send <ip:port> <controller> <seconds> "
                 "[streams]\n",
                 argv[0]);
    return 2;
  }
  if (!quic::testing::TestCert().cred) {
    std::fprintf(stderr, "openssl cannot make a certificate\n");
    return 1;
  }
  const int streamsArg = mode == "recv" ? 3 : 5;
  const int streams = argc > streamsArg ? std::max(1, std::atoi(argv[streamsArg])) : 1;
  if (mode == "recv") return runtime::RunSync(Receive(*at, streams));
  return runtime::RunSync(Send(*at, argv[3], std::atof(argv[4]), streams));
}
