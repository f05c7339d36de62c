#include "app/controller/debouncer.h"

#include <gtest/gtest.h>

namespace veyra::app::controller {
namespace {

using model::DebounceTag;

TEST(Debouncer, OneRunPerTagAfterTheQuietPeriodAndAStartedRunIsKept) {
  ManualClock clock;
  Debouncer d(clock);
  std::vector<std::string> runs;
  d.debounce(DebounceTag::checkIp, [&] { runs.push_back("a1"); });
  clock.Advance(Millis(500));
  d.debounce(DebounceTag::checkIp, [&] { runs.push_back("a2"); });
  d.debounce(
      DebounceTag::handleWill, [&] { runs.push_back("b"); }, Millis(100));
  clock.Advance(Millis(599));
  EXPECT_EQ(runs, (std::vector<std::string>{"b"}));
  clock.Advance(Millis(1));
  EXPECT_EQ(runs, (std::vector<std::string>{"b", "a2"}));
  EXPECT_FALSE(d.pending(DebounceTag::checkIp));

  // A run that asks for its own tag again arms a new run and is not cut short.
  int started = 0;
  std::function<void()> again = [&] {
    ++started;
    if (started == 1) d.debounce(DebounceTag::checkIp, again);
    runs.push_back("after request");
  };
  d.debounce(DebounceTag::checkIp, again);
  clock.Advance(Millis(600));
  EXPECT_EQ(runs.back(), "after request");
  EXPECT_TRUE(d.pending(DebounceTag::checkIp));
  clock.Advance(Millis(600));
  EXPECT_EQ(started, 2);

  // A cancelled run never comes; the next request arms again.
  d.debounce(DebounceTag::checkIp, [&] { runs.push_back("cancelled"); });
  d.cancelDebounce(DebounceTag::checkIp);
  clock.Advance(Millis(1000));
  EXPECT_NE(runs.back(), "cancelled");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Keys of one tag each keep their own pending run; the unkeyed form is the empty key.
TEST(Debouncer, KeyedRequestsReplaceOnlyTheirOwnKey) {
  ManualClock clock;
  Debouncer d(clock);
  std::vector<std::string> runs;
  d.debounce(DebounceTag::changeProxy, "A", [&] { runs.push_back("A1"); });
  d.debounce(DebounceTag::changeProxy, "B", [&] { runs.push_back("B1"); });
  clock.Advance(Millis(300));
  d.debounce(DebounceTag::changeProxy, "A", [&] { runs.push_back("A2"); });
  clock.Advance(Millis(300));
  EXPECT_EQ(runs, (std::vector<std::string>{"B1"}));
  EXPECT_TRUE(d.pending(DebounceTag::changeProxy, "A"));
  EXPECT_FALSE(d.pending(DebounceTag::changeProxy));
  clock.Advance(Millis(300));
  EXPECT_EQ(runs, (std::vector<std::string>{"B1", "A2"}));

  d.debounce(DebounceTag::changeProxy, "A", [&] { runs.push_back("gone"); });
  d.debounce(DebounceTag::changeProxy, [&] { runs.push_back("gone"); });
  d.cancelAll(DebounceTag::changeProxy);
  clock.Advance(Millis(1000));
  EXPECT_EQ(runs.size(), 2u);
}

}  // namespace
}  // namespace veyra::app::controller
