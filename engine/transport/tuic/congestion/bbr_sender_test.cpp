#include "engine/transport/tuic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/log.h"
#include "engine/transport/tuic/congestion/test_feed.h"

namespace veyra::transport::tuic::congestion {
namespace {

using namespace std::chrono_literals;
using Mode = BbrSender::Mode;
using testing::Feed;

struct BbrV1 : ::testing::Test {
  BbrSender bbr{DefaultClock::Get(), 1280, 40'960, 12'800'000};
  Feed feed{bbr};

  // One packet per round, acknowledged `rtt` later.
  void Round(Duration rtt = 10ms) {
    auto pn = feed.Send();
    feed.now += rtt;
    feed.Event({pn});
  }
};

TEST_F(BbrV1, DefaultsAndDatagramSize) {
  EXPECT_EQ(bbr.GetCongestionWindow(), 40'960);
  EXPECT_EQ(bbr.MaxCongestionWindow(), 12'800'000);
  EXPECT_EQ(bbr.MinCongestionWindow(), 5'120);
  bbr.SetMaxDatagramSize(1452);
  EXPECT_EQ(bbr.MaxCongestionWindow(), 14'520'000);

  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  bbr.SetMaxDatagramSize(1280);
  log::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("congestion BUG: decreased max datagram size from 1452 to 1280"),
            std::string::npos);
  EXPECT_EQ(bbr.MaxCongestionWindow(), 14'520'000);  // the size stays 1452

  // A window sitting at the floor follows the size.
  BbrSender floor(DefaultClock::Get(), 1280, 5'120, 12'800'000);
  floor.SetMaxDatagramSize(1452);
  EXPECT_EQ(floor.GetCongestionWindow(), 5'808);
}

TEST_F(BbrV1, LossOnlyEventChangesNoRoundFilterOrRecovery) {
  feed.rtt.Set(10ms);
  feed.Send();
  feed.Send();
  feed.now += 10ms;
  bbr.OnCongestionEventEx(feed.inFlight, feed.now, {}, {});  // an ACK of nothing new: ignored
  feed.Event({}, {1});
  EXPECT_EQ(bbr.RoundTripCount(), 0u);
  EXPECT_EQ(bbr.MaxBandwidth(), 0u);
  EXPECT_EQ(bbr.MinRtt(), Duration{});
  EXPECT_EQ(bbr.GetRecoveryState(), BbrSender::RecoveryState::kNotInRecovery);
  EXPECT_EQ(bbr.Sampler().TotalBytesLost(), 1280);
  EXPECT_EQ(bbr.Sampler().Tracked(), 1u);
  // The next acknowledging event with a loss enters recovery.
  feed.Send();
  feed.now += 10ms;
  feed.Event({3}, {2});
  EXPECT_EQ(bbr.RoundTripCount(), 1u);
  EXPECT_EQ(bbr.GetRecoveryState(), BbrSender::RecoveryState::kConservation);
}

// Samples take 10 ms while the smoothed RTT says 100 ms, so the estimate (window over smoothed
// RTT) grows by far less than 25 % per round once the initial window is acknowledged.
TEST_F(BbrV1, FullBandwidthProbeRttAndAppLimitedRounds) {
  feed.rtt.smoothed = 100ms;
  Round();  // round 1 records the estimate
  Round();  // round 2: 1 without growth
  EXPECT_EQ(bbr.GetMode(), Mode::kStartup);

  // Ten seconds on, the minimum RTT expired: PROBE_RTT answers the floor, the window stays.
  const ByteCount window = bbr.CongestionWindowValue();
  feed.now += 10s;
  Round();  // round 3: 2 without growth, then PROBE_RTT
  ASSERT_EQ(bbr.GetMode(), Mode::kProbeRtt);
  EXPECT_EQ(bbr.GetCongestionWindow(), 5'120);
  EXPECT_EQ(bbr.CongestionWindowValue(), window);

  // 200 ms and a round after the flight fell below the floor plus a datagram it ends; its
  // rounds were app-limited and did not count towards full bandwidth.
  const Instant entered = feed.now;
  while (bbr.GetMode() == Mode::kProbeRtt) {
    ASSERT_LT(feed.now - entered, 300ms);
    Round();
  }
  EXPECT_GE(feed.now - entered, 200ms);
  EXPECT_EQ(bbr.GetMode(), Mode::kStartup);
  // The old window applies again (grown by the exit event's acknowledgement).
  EXPECT_EQ(bbr.GetCongestionWindow(), bbr.CongestionWindowValue());
  EXPECT_GE(bbr.GetCongestionWindow(), window);
  EXPECT_FALSE(bbr.IsAtFullBandwidth());
  Round();  // sent while still app-limited
  EXPECT_EQ(bbr.GetMode(), Mode::kStartup);
  Round();  // the third round without growth: STARTUP -> DRAIN -> PROBE_BW in one event
  EXPECT_TRUE(bbr.IsAtFullBandwidth());
  EXPECT_EQ(bbr.GetMode(), Mode::kProbeBw);
}

TEST_F(BbrV1, ExpiryWhileExitingQuiescenceIsUsedUp) {
  feed.rtt.smoothed = 100ms;
  Round();
  Round();  // the first sample with a rate and an RTT
  feed.now += 10s;
  Round();  // PROBE_RTT
  ASSERT_EQ(bbr.GetMode(), Mode::kProbeRtt);
  while (bbr.GetMode() == Mode::kProbeRtt) Round();
  // Ten seconds of silence; the sampler is still app-limited, so a send with nothing in flight
  // marks the sender as exiting quiescence.
  feed.now += 11s;
  feed.Send(40, false);
  Round();
  EXPECT_NE(bbr.GetMode(), Mode::kProbeRtt);
  feed.now += 5s;
  Round();  // 5 s after the renewed minimum: no expiry
  EXPECT_NE(bbr.GetMode(), Mode::kProbeRtt);
  feed.now += 5s;
  Round();  // 10 s after it: PROBE_RTT
  EXPECT_EQ(bbr.GetMode(), Mode::kProbeRtt);
}

}  // namespace
}  // namespace veyra::transport::tuic::congestion
