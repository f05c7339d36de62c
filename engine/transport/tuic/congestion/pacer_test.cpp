#include "engine/transport/tuic/congestion/pacer.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/transport/tuic/congestion/test_feed.h"

namespace veyra::transport::tuic::congestion {
namespace {

using testing::kT0;
using namespace std::chrono_literals;

TEST(Pacer, BudgetCappedAndWaitsAtLeastOneMillisecond) {
  struct Case {
    std::uint64_t rate;  // bytes per second
    ByteCount burst;
    Duration wait;  // after emptying the bucket
  };
  const Case cases[] = {
      {1'000'000, 12'800, 1280us},  // slow: the refill time for one datagram
      {100'000'000, 200'000, 1ms},  // fast: 12.8 us of refill is raised to 1 ms
      {0, 12'800, 1280s},           // zero counts as 1 byte/s and never divides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Pacer p([&] { return c.rate; }, 1280);
    EXPECT_EQ(p.MaxBurstSize(), c.burst);
    EXPECT_EQ(p.Budget(kT0), c.burst);  // nothing sent yet
    ByteCount left = c.burst;
    while (left >= 1280) {
      p.SentPacket(kT0, 1280);
      left -= 1280;
    }
    p.SentPacket(kT0, 1280);  // larger than what is left: the budget is 0, not negative
    EXPECT_EQ(p.Budget(kT0), 0);
    EXPECT_EQ(p.TimeUntilSend(), kT0 + c.wait);
    EXPECT_EQ(p.Budget(kT0 + 100000s), c.burst);  // a long idle never overfills
  }
}

TEST(Pacer, UnboundedRateSaturates) {
  Pacer p([] { return std::numeric_limits<std::uint64_t>::max(); }, 1280);
  EXPECT_EQ(p.MaxBurstSize(), kMaxByteCount);
  for (int i = 0; i < 1000; ++i) p.SentPacket(kT0, 1280);
  EXPECT_GE(p.Budget(kT0), 1280);
  EXPECT_EQ(p.TimeUntilSend(), Instant{});
  EXPECT_EQ(AdjustedRate(kInfiniteBandwidth), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(AdjustedRate(8'000'000), 1'250'000u);  // bits / 8 * 5 / 4
}

TEST(Pacer, GivenInitialBudget) {
  Pacer p([] { return 65'536; }, 1280, 12'800);
  p.SentPacket(kT0, 12'800);
  EXPECT_EQ(p.Budget(kT0), 0);
  EXPECT_EQ(p.Budget(kT0 + 100ms), 6553);
}

}  // namespace
}  // namespace veyra::transport::tuic::congestion
