// Per-datagram costs of Hysteria's hot paths: XPlus both ways, fragmenting and joining a
// message, and the brutal controller's per-packet answers.
#include <benchmark/benchmark.h>

#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria/core/frag.h"
#include "engine/transport/hysteria/obfs/obfs.h"

namespace hy = veyra::transport::hysteria;

namespace {

void BM_XPlusObfuscate(benchmark::State& st) {
  hy::obfs::XPlusObfuscator x(std::vector<std::byte>(8, std::byte{'k'}));
  std::vector<std::byte> in(static_cast<std::size_t>(st.range(0)), std::byte{1}),
      out(in.size() + 16);
  for (auto _ : st) benchmark::DoNotOptimize(x.Obfuscate(in, out));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_XPlusObfuscate)->Arg(1252)->Arg(64);

void BM_XPlusDeobfuscate(benchmark::State& st) {
  hy::obfs::XPlusObfuscator x(std::vector<std::byte>(8, std::byte{'k'}));
  std::vector<std::byte> plain(static_cast<std::size_t>(st.range(0)), std::byte{1});
  std::vector<std::byte> in(plain.size() + 16), out(plain.size());
  x.Obfuscate(plain, in);
  for (auto _ : st) benchmark::DoNotOptimize(x.Deobfuscate(in, out));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_XPlusDeobfuscate)->Arg(1252);

// A 3000-byte UDP packet over 1200-byte datagrams: split, encode, decode and join.
void BM_FragmentRoundTrip(benchmark::State& st) {
  hy::core::UdpMessage m{1, "example.com", 53, 9, 0, 1, std::vector<std::byte>(3000)};
  hy::core::Defragger d;
  for (auto _ : st) {
    auto frags = hy::core::FragUDPMessage(m, 1200);
    std::optional<hy::core::UdpMessage> whole;
    for (const auto& f : *frags) {
      auto enc = hy::core::EncodeUdpMessage(f);
      auto dec = hy::core::DecodeUdpMessage(*enc);
      whole = d.Feed(std::move(*dec));
    }
    benchmark::DoNotOptimize(whole);
    ++m.MsgID;
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * 3000);
}
BENCHMARK(BM_FragmentRoundTrip);

// What the connection asks per packet: window, budget, the send, and an ACK event per 2.
void BM_BrutalPerPacket(benchmark::State& st) {
  hy::congestion::BrutalSender s(12'500'000);
  auto t = veyra::quic::Instant{} + std::chrono::hours(1);
  std::vector<veyra::quic::AckedPacketInfo> acked(2);
  veyra::quic::PacketNumber pn = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(s.CanSend(100'000));
    benchmark::DoNotOptimize(s.HasPacingBudget(t));
    s.OnPacketSent(t, 100'000, pn++, 1252, true);
    if (pn % 2 == 0) s.OnCongestionEventEx(100'000, t, acked, {});
    t += std::chrono::microseconds(100);
  }
}
BENCHMARK(BM_BrutalPerPacket);

}  // namespace
