#include "engine/transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

namespace veyra::transport::hysteria::congestion {
namespace {

using namespace std::chrono_literals;

struct FakeRTT final : quic::RTTStatsProvider {
  quic::Duration latest{}, smoothed{};
  quic::Duration MinRTT() const override { return latest; }
  quic::Duration LatestRTT() const override { return latest; }
  quic::Duration SmoothedRTT() const override { return smoothed; }
};

// Instants of a fake clock: `t` after an epoch well away from zero.
Instant At(quic::Duration t) { return Instant{} + 1000s + t; }

void Event(BrutalSender& s, Instant t, std::size_t acked, std::size_t lost) {
  std::vector<quic::AckedPacketInfo> a(acked);
  std::vector<quic::LostPacketInfo> l(lost);
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(Brutal, Window) {
  BrutalSender s(1'250'000);
  FakeRTT rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no RTT sample yet
  rtt.smoothed = 100ms;
  rtt.latest = 80ms;  // the larger of the two counts
  EXPECT_EQ(s.GetCongestionWindow(), 187'500);
  Event(s, At(0s), 40, 10);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.GetCongestionWindow(), 234'375);
  EXPECT_TRUE(s.CanSend(234'374));
  EXPECT_FALSE(s.CanSend(234'375));
  // A loopback RTT: the product (234 B) is under one datagram; the floor is one pacing burst,
  // ten datagrams at this rate, 2 ms of it at a higher one.
  rtt.smoothed = rtt.latest = 150us;
  EXPECT_EQ(s.GetCongestionWindow(), 10 * kInitialMaxDatagramSize);
  BrutalSender fast(12'500'000);
  fast.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(fast.GetCongestionWindow(), 25'000);
}

TEST(Brutal, AckRate) {
  struct Case {
    const char* name;
    std::size_t acked, lost;
    double want;
  } cases[] = {
      {"49 samples are too few", 40, 9, 1.0},
      {"40/10", 40, 10, 0.8},
      {"30/30 floors at 0.8", 30, 30, 0.8},
      {"90/10", 90, 10, 0.9},
  };
  for (const auto& c : cases) {
    BrutalSender s(1'000'000);
    Event(s, At(0s), c.acked, c.lost);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.want) << c.name;
  }
  // Counts in one second add up; counts over 5 s old drop out.
  BrutalSender s(1'000'000);
  Event(s, At(0s), 20, 10);
  Event(s, At(500ms), 20, 10);
  EXPECT_NEAR(s.AckRate(), 0.8, 1e-9);
  Event(s, At(3s), 1, 0);  // 61 samples, 41 acked
  EXPECT_NEAR(s.AckRate(), 41.0 / 61.0 < 0.8 ? 0.8 : 41.0 / 61.0, 1e-9);
  Event(s, At(6s), 1, 0);  // second 0 is 6 s old: 2 samples left
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
  // A slot reused for a later second starts from this event's counts.
  Event(s, At(5s + 10s), 45, 5);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.9);
}

TEST(Brutal, Pacer) {
  const std::int64_t bps = 1'000'000;
  BrutalSender s(bps);
  EXPECT_EQ(s.PacingRate(), 1'000'000u);
  const Instant t0 = At(0s);
  // A fresh sender sends 12,520 bytes at once, then waits for the refill.
  EXPECT_TRUE(s.HasPacingBudget(t0));
  for (int i = 0; i < 10; ++i) s.OnPacketSent(t0, 0, i, 1252, true);
  EXPECT_FALSE(s.HasPacingBudget(t0));
  // 1252 bytes at 1 MB/s take 1.252 ms.
  EXPECT_EQ(s.TimeUntilSend(0), t0 + 1'252'000ns);
  EXPECT_TRUE(s.HasPacingBudget(t0 + 1'252'000ns));
  // When the budget is short of a datagram by little, the wait is still 1 ms.
  s.OnPacketSent(t0 + 1'251'000ns, 0, 10, 2, true);  // 1251 - 2 leaves 1249, 3 short
  EXPECT_EQ(s.TimeUntilSend(0), t0 + 1'251'000ns + 1ms);
  // The pacer runs at bps / ack rate.
  Event(s, t0, 40, 10);
  EXPECT_EQ(s.PacingRate(), 1'250'000u);
  // A pause of any length neither overflows nor exceeds the burst.
  EXPECT_TRUE(s.HasPacingBudget(Instant::max()));
  EXPECT_EQ(s.Pacer().Budget(Instant::max()), s.Pacer().MaxBurstSize());
  // A larger datagram size is taken by the pacer too.
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.Pacer().MaxBurstSize(), 14000);
}

}  // namespace
}  // namespace veyra::transport::hysteria::congestion
