#include "engine/transport/tuic/congestion/cubic_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/log.h"
#include "engine/transport/tuic/congestion/test_feed.h"

namespace veyra::transport::tuic::congestion {
namespace {

using namespace std::chrono_literals;
using testing::Feed;
using testing::kT0;

TEST(CubicSender, Limits) {
  for (bool reno : {false, true}) {
    CubicSender s(DefaultClock::Get(), reno, 1280, 40'960, 25'600'000);
    EXPECT_EQ(s.GetCongestionWindow(), 40'960);
    EXPECT_EQ(s.MinCongestionWindow(), 2'560);
    EXPECT_EQ(s.MaxCongestionWindow(), 25'600'000);
    EXPECT_TRUE(s.InSlowStart());
  }
}

// A window at the floor follows a larger datagram size; a smaller size is logged and ignored.
TEST(CubicSender, DatagramSize) {
  CubicSender s(DefaultClock::Get(), false, 1280, 2'560, 25'600'000);
  s.SetMaxDatagramSize(1452);
  EXPECT_EQ(s.GetCongestionWindow(), 2'904);
  EXPECT_EQ(s.MaxCongestionWindow(), 29'040'000);
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  s.SetMaxDatagramSize(1280);
  log::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("congestion BUG: decreased max datagram size from 1452 to 1280"),
            std::string::npos);
  EXPECT_EQ(s.MinCongestionWindow(), 2'904);
  EXPECT_EQ(s.GetCongestionWindow(), 2'904);
}

TEST(CubicSender, Reductions) {
  struct Case {
    const char* name;
    bool reno;
    ByteCount window;
    ByteCount after;
    ByteCount lastMax;  // CUBIC only
  };
  const Case cases[] = {
      {"cubic beta", false, 100'000, 70'000, 100'000},
      {"reno beta", true, 100'000, 70'000, 0},
      {"floor", false, 3'000, 2'560, 3'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CubicSender s(DefaultClock::Get(), c.reno, 1280, c.window, 25'600'000);
    Feed f(s);
    for (int i = 0; i < 5; ++i) f.Send();
    f.Event({}, {1});
    EXPECT_EQ(s.GetCongestionWindow(), c.after);
    EXPECT_EQ(s.SlowStartThreshold(), c.after);
    EXPECT_FALSE(s.InSlowStart());
    if (!c.reno) {
      EXPECT_EQ(s.GetCubic().LastMaxCongestionWindow(), c.lastMax);
    }
    // A packet sent before the reduction: no second one.
    f.Event({}, {2});
    EXPECT_EQ(s.GetCongestionWindow(), c.after);
    // After a packet sent since is acknowledged, an ECN mark (no bytes) on it reduces again.
    auto pn = f.Send();
    f.Event({pn});
    EXPECT_FALSE(s.InRecovery());
    const ByteCount before = s.GetCongestionWindow();
    s.OnCongestionEvent(pn, 0, f.inFlight);
    EXPECT_EQ(s.GetCongestionWindow(),
              std::max<ByteCount>(c.reno ? static_cast<ByteCount>(before * 0.7)
                                         : static_cast<ByteCount>(before * 0.7f),
                                  2'560));
  }
}

TEST(Cubic, OriginPointAndGrowth) {
  Cubic cubic(DefaultClock::Get());
  EXPECT_EQ(cubic.CongestionWindowAfterPacketLoss(100'000), 70'000);
  // cbrt(2,095,105 * 30,000) = 3975.9..., truncated.
  ByteCount w = cubic.CongestionWindowAfterAck(1280, 70'000, 0ms, kT0);
  EXPECT_EQ(cubic.TimeToOriginPoint(), 3975u);
  EXPECT_GE(w, 70'000);
  // At the origin point (3975/1024 s later) the window is back at the last maximum.
  w = cubic.CongestionWindowAfterAck(1'000'000, 99'000, 0ms, kT0 + 3882ms);
  EXPECT_EQ(w, 100'000);
  // A second loss before regaining the maximum converges fast: 0.85 of the window.
  cubic.CongestionWindowAfterPacketLoss(90'000);
  EXPECT_EQ(cubic.LastMaxCongestionWindow(), 76'500);
}

TEST(CubicSender, RenoGrowsOneDatagramPerWindow) {
  CubicSender s(DefaultClock::Get(), true, 1280, 18'286, 25'600'000);
  Feed f(s);
  f.rtt.Set(10ms);
  for (int i = 0; i < 20; ++i) f.Send();
  f.Event({}, {1});  // 0.7 * 18,286 = 12,800
  ASSERT_EQ(s.GetCongestionWindow(), 12'800);
  for (int i = 1; i <= 10; ++i) {
    auto pn = f.Send();
    s.OnPacketAcked(pn, 1280, 12'800, f.now);  // the window is limiting
    EXPECT_EQ(s.GetCongestionWindow(), i < 10 ? 12'800 : 14'080) << i;
  }
  // Not limiting (plenty of room): no growth.
  for (int i = 0; i < 20; ++i) s.OnPacketAcked(f.Send(), 1280, 1'280, f.now);
  EXPECT_EQ(s.GetCongestionWindow(), 14'080);
}

TEST(HybridSlowStart, DelayIncreaseAtEightSamples) {
  struct Case {
    Duration minRtt;
    Duration latest;  // every sample of the round
    bool found;
  };
  const Case cases[] = {
      {20ms, 24ms + 1us, true},                              // 20/8 = 2.5 ms is raised to 4 ms
      {20ms, 24ms, false},      {64ms, 72ms + 1us, true},    // 8 ms
      {64ms, 72ms, false},      {200ms, 216ms + 1us, true},  // 25 ms is capped at 16 ms
      {200ms, 216ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest.count());
    HybridSlowStart h;
    h.OnPacketSent(100);
    for (int i = 1; i <= 7; ++i) EXPECT_FALSE(h.ShouldExitSlowStart(c.latest, c.minRtt, 16));
    EXPECT_EQ(h.ShouldExitSlowStart(c.latest, c.minRtt, 16), c.found);
    EXPECT_EQ(h.HystartFound(), c.found);
  }
  // Found below 16 packets: not yet; every later call answers true whatever the window.
  HybridSlowStart h;
  for (int i = 1; i <= 7; ++i) h.ShouldExitSlowStart(30ms, 10ms, 15);
  EXPECT_FALSE(h.ShouldExitSlowStart(30ms, 10ms, 15));
  EXPECT_TRUE(h.HystartFound());
  EXPECT_TRUE(h.ShouldExitSlowStart(10ms, 10ms, 2));
}

TEST(CubicSender, HybridSlowStartEndsSlowStart) {
  CubicSender s(DefaultClock::Get(), false, 1280, 40'960, 25'600'000);
  Feed f(s);
  f.rtt.min = 10ms;
  f.rtt.latest = f.rtt.smoothed = 30ms;
  for (int i = 0; i < 20; ++i) f.Send();
  for (PacketNumber pn = 1; pn <= 7; ++pn) f.Event({pn});
  EXPECT_TRUE(s.InSlowStart());
  f.Event({8});  // the eighth sample of the round
  EXPECT_FALSE(s.InSlowStart());
  EXPECT_EQ(s.SlowStartThreshold(), s.GetCongestionWindow());
}

}  // namespace
}  // namespace veyra::transport::tuic::congestion
