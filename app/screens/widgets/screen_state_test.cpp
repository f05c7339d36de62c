/*
 * Checks that a view-model's base returns its listeners and timers exactly once, whether by
 * release, destruction, cancelling or firing. Real providers supply the changes and a manual clock
 * supplies the time, so nothing waits. Each test compares the process-wide live counts with a
 * baseline and then provokes late events that must go unheard.
 */
#include "app/screens/widgets/screen_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/model/state_providers.h"

namespace veyra::app::screens {
namespace {

using controller::ManualClock;
using controller::Millis;

struct ScreenStateTest : testing::Test {
  ScreenStateTest() {
    holder.SetAppState(model::InitialAppState(800, 14));
    // The counts cover the whole process, so tests look at differences from this point instead of
    // absolute values.
    before = ScreenState::liveCounts();
  }
  ScreenState::LiveCounts Delta() const {
    auto now = ScreenState::liveCounts();
    return {now.states - before.states, now.listeners - before.listeners,
            now.timers - before.timers};
  }
  ManualClock clock;
  model::StateHolder holder;
  model::StateProviders providers{holder};
  ScreenState::LiveCounts before;
};

// A state that leaves gives back its listeners and timers once; nothing fires or listens later.
TEST_F(ScreenStateTest, ReleaseGivesBackListenersAndTimersOnce) {
  std::vector<std::int64_t> seen;
  int fired = 0;
  auto state = std::make_unique<ScreenState>(clock);
  state->listen(providers.sortNumProvider,
                [&](std::int64_t, std::int64_t next) { seen.push_back(next); });
  state->after(Millis(100), [&] { ++fired; });
  state->after(Millis(5000), [&] { ++fired; });
  EXPECT_EQ(Delta(), (ScreenState::LiveCounts{1, 1, 2}));
  // The one change heard while listening, so `seen` ends as {1}; the Set(2) after release must add
  // nothing.
  providers.sortNumProvider.Set(1);
  // Reaches the first delay exactly: the 100 ms timer fires and the 5000 ms one stays pending.
  clock.Advance(Millis(100));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(state->timerCount(), 1u);

  state->release();
  state->release();
  EXPECT_EQ(Delta(), (ScreenState::LiveCounts{1, 0, 0}));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(state->after(Millis(1), [&] { ++fired; }), 0);
  EXPECT_EQ(state->listen(providers.sortNumProvider, [&](auto, auto) { seen.push_back(-1); }), 0);
  providers.sortNumProvider.Set(2);
  clock.Advance(Millis(10000));
  state.reset();
  EXPECT_EQ(seen, std::vector<std::int64_t>{1});
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(Delta(), (ScreenState::LiveCounts{}));
}

// The destructor releases what is still held.
TEST_F(ScreenStateTest, DestructorReleases) {
  int calls = 0;
  {
    ScreenState state(clock);
    state.listen(providers.checkIpNumProvider, [&](auto, auto) { ++calls; });
    state.after(Millis(10), [&] { ++calls; });
  }
  // Checked after the inner scope has closed, so the destructor alone has done the cleanup.
  EXPECT_EQ(Delta(), (ScreenState::LiveCounts{}));
  providers.checkIpNumProvider.Set(3);
  clock.Advance(Millis(10));
  EXPECT_EQ(calls, 0);
}

// Cancel and unlisten give back one registration; a timer may re-arm itself from its callback
// (the memory card's 5 s refresh) and a repeated cancel does nothing.
TEST_F(ScreenStateTest, CancelUnlistenAndRearm) {
  ScreenState state(clock);
  int ticks = 0;
  int timer = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    // Every tick stores the handle of the timer it has just started, so `timer` names the pending
    // one when it is cancelled later.
    timer = state.after(Millis(5000), tick);
  };
  timer = state.after(Millis(5000), tick);
  // One advance runs timers that were started during it: ticks come at 5000, 10000 and 15000 ms,
  // and a fourth is left pending for 20000 ms.
  clock.Advance(Millis(15000));
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(state.pending(timer));
  EXPECT_EQ(Delta().timers, 1);
  state.cancel(timer);
  state.cancel(timer);
  EXPECT_FALSE(state.pending(timer));
  clock.Advance(Millis(15000));
  EXPECT_EQ(ticks, 3);

  int calls = 0;
  int h = state.listen(providers.sortNumProvider, [&](auto, auto) { ++calls; });
  state.unlisten(h);
  // Were the second call to count as well, the listener difference checked below would be -1
  // instead of 0.
  state.unlisten(h);
  providers.sortNumProvider.Set(9);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Delta(), (ScreenState::LiveCounts{1, 0, 0}));
}

}  // namespace
}  // namespace veyra::app::screens
