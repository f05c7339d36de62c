#include "engine/transport/tuic/congestion_v2/bbr_sender.h"

#include <gtest/gtest.h>

#include "engine/transport/tuic/congestion/test_feed.h"

namespace veyra::transport::tuic::congestion_v2 {
namespace {

using namespace std::chrono_literals;
using congestion::testing::Feed;
using congestion::testing::kT0;
using Mode = BbrSender::Mode;

const congestion::Clock& kClock = congestion::DefaultClock::Get();

// One packet per round, acknowledged `rtt` later.
void Round(Feed& f, Duration rtt = 10ms) {
  auto pn = f.Send();
  f.now += rtt;
  f.Event({pn});
}

TEST(BbrV2, DefaultsPacerAndProbeRttWindow) {
  BbrSender bbr(kClock, 1280, 40'960, 25'600'000);
  EXPECT_EQ(bbr.GetCongestionWindow(), 40'960);
  EXPECT_EQ(bbr.MinCongestionWindow(), 5'120);
  EXPECT_EQ(bbr.MaxCongestionWindow(), 25'600'000);
  // Before any sample: 65,536 B/s and a 12,800-byte burst, all of it usable at once.
  EXPECT_EQ(bbr.BandwidthForPacer(), 65'536u);
  EXPECT_EQ(bbr.GetPacer().MaxBurstSize(), 12'800);
  Feed f(bbr);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(bbr.HasPacingBudget(f.now));
    f.Send();
  }
  EXPECT_FALSE(bbr.HasPacingBudget(f.now));
  EXPECT_EQ(bbr.TimeUntilSend(f.inFlight), f.now + Duration(1280 * 1'000'000'000ll / 65'536));

  // Raising the datagram size leaves the window and the floor; the same size is accepted.
  bbr.SetMaxDatagramSize(1452);
  bbr.SetMaxDatagramSize(1452);
  EXPECT_EQ(bbr.MinCongestionWindow(), 5'120);
  EXPECT_EQ(bbr.GetPacer().MaxBurstSize(), 14'520);
  bbr.SetMaxDatagramSize(1280);  // smaller: logged and ignored
  EXPECT_EQ(bbr.GetPacer().MaxBurstSize(), 14'520);

  // A minimum RTT 10 s old: PROBE_RTT answers the 5,120-byte floor.
  BbrSender probe(kClock, 1280, 40'960, 25'600'000);
  Feed p(probe);
  Round(p);
  Round(p);
  p.now += 10s;
  Round(p);
  EXPECT_EQ(probe.GetMode(), Mode::kProbeRtt);
  EXPECT_EQ(probe.GetCongestionWindow(), 5'120);
}

TEST(BbrV2, AppLimitedFarBelowTheWindow) {
  for (auto [inFlight, limited] : {std::pair<ByteCount, bool>{80'000, true}, {90'000, false}}) {
    BbrSender bbr(kClock, 1280, 100'000, 25'600'000);
    bbr.OnPacketSent(kT0, inFlight, 1, 1280, true);
    EXPECT_EQ(bbr.Sampler().IsAppLimited(), limited) << inFlight;
  }
}

// A 5,120-byte window never leaves room for 10 datagrams, so no sample is app-limited.
TEST(BbrV2, HeavyLossEndsStartupUnlessTheBandwidthGrew) {
  struct Case {
    Duration lossRoundRtt;  // 5 ms gives that round twice the best rate, 20 ms the same
    bool full;
  };
  for (const auto& c : {Case{20ms, true}, Case{5ms, false}}) {
    SCOPED_TRACE(c.full);
    BbrSender bbr(kClock, 1280, 5'120, 25'600'000);
    Feed f(bbr);
    Round(f);
    Round(f);  // the first rate sample is recorded
    ASSERT_FALSE(bbr.IsAtFullBandwidth());
    // This round: eight packets that will be lost, two that arrive, then eight loss-only
    // events (10,240 B lost of a 14,080-byte flight). The lost ones leave first, since a
    // loss-only event drops the sampler's state of everything up to the lost packet.
    std::vector<PacketNumber> extra;
    for (int i = 0; i < 8; ++i) extra.push_back(f.Send());
    auto pn = f.Send();
    auto pn2 = f.Send();
    for (auto l : extra) f.Event({}, {l});
    bbr.OnCongestionEventEx(f.inFlight, f.now, {}, {});  // an ACK of nothing new: ignored
    EXPECT_EQ(bbr.RoundTripCount(), 2u);                 // loss-only events count no round
    EXPECT_EQ(bbr.BytesInFlight(), 2 * 1280);            // they lowered the flight
    f.now += c.lossRoundRtt;
    f.Event({pn, pn2});  // starts the next round and checks
    EXPECT_EQ(bbr.IsAtFullBandwidth(), c.full);
    EXPECT_EQ(bbr.GetMode() != Mode::kStartup, c.full);
    EXPECT_EQ(bbr.GetRecoveryState(), BbrSender::RecoveryState::kNotInRecovery);
  }
}

// An acknowledging event with a loss leaves STARTUP's window alone; once at full bandwidth the
// same event enters recovery.
TEST(BbrV2, RecoveryOnlyAfterFullBandwidth) {
  BbrSender bbr(kClock, 1280, 5'120, 25'600'000);
  Feed f(bbr);
  auto ackWithLoss = [&] {
    auto lostPn = f.Send();
    auto pn = f.Send();
    f.now += 10ms;
    f.Event({pn}, {lostPn});
  };
  Round(f);
  ackWithLoss();
  EXPECT_EQ(bbr.GetMode(), Mode::kStartup);
  EXPECT_EQ(bbr.GetRecoveryState(), BbrSender::RecoveryState::kNotInRecovery);
  EXPECT_EQ(bbr.Sampler().TotalBytesLost(), 1280);
  while (!bbr.IsAtFullBandwidth()) {
    ASSERT_LT(bbr.RoundTripCount(), 20u);
    Round(f);
  }
  ackWithLoss();
  EXPECT_EQ(bbr.GetRecoveryState(), BbrSender::RecoveryState::kConservation);
}

// The default window keeps every sample app-limited: a smaller one never enters the filter,
// even after the best record is older than the window.
TEST(BbrV2, SmallerAppLimitedSampleLeavesTheFilter) {
  BbrSender bbr(kClock, 1280, 40'960, 25'600'000);
  Feed f(bbr);
  Round(f);
  Round(f);
  const Bandwidth best = bbr.MaxBandwidth();
  ASSERT_GT(best, 0u);
  const auto records = bbr.BandwidthFilter().Records();
  for (int i = 0; i < 12; ++i) Round(f, 20ms);
  EXPECT_EQ(bbr.MaxBandwidth(), best);
  EXPECT_EQ(bbr.BandwidthFilter().Records()[2].time, records[2].time);
  // A larger app-limited sample becomes the best.
  Round(f, 5ms);
  Round(f, 5ms);
  EXPECT_GT(bbr.MaxBandwidth(), best);
}

}  // namespace
}  // namespace veyra::transport::tuic::congestion_v2
