/*
 * Drives ToastState on a manual clock, so the show and hide times are checked to the millisecond
 * without waiting.
 */
#include "app/screens/widgets/toast_state.h"

#include <gtest/gtest.h>

namespace veyra::app::screens {
namespace {

using namespace std::chrono_literals;

TEST(ToastStateTest, ANewToastHidesTheShownOneAtOnceAndThenStaysItsTwoSeconds) {
  controller::ManualClock clock;
  ToastState toast(clock);
  toast.showToast("first");
  EXPECT_TRUE(toast.shown());
  EXPECT_EQ(toast.text(), "first");
  clock.Advance(500ms);
  toast.showToast("second");
  EXPECT_FALSE(toast.shown());  // the first hides without waiting for its 2 s
  // The second toast appears at 500 + 250 = 750 ms and is due to hide at 2750 ms.
  clock.Advance(ToastState::kMotion);
  EXPECT_TRUE(toast.shown());
  EXPECT_EQ(toast.text(), "second");
  clock.Advance(1999ms);
  EXPECT_TRUE(toast.shown());
  clock.Advance(1ms);
  EXPECT_FALSE(toast.shown());
  clock.Advance(ToastState::kMotion);
  // With the queue empty, the toast must leave no timer behind.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ToastStateTest, AToastQueuedWhileOneHidesWaitsForTheOneBeforeIt) {
  controller::ManualClock clock;
  ToastState toast(clock);
  toast.showToast("a");
  toast.showToast("b");
  toast.showToast("c");  // "a" is hiding already: "c" waits behind "b"
  clock.Advance(ToastState::kMotion);
  EXPECT_EQ(toast.text(), "b");
  clock.Advance(1999ms);
  EXPECT_EQ(toast.text(), "b");
  // "b" shows at 250 ms and hides at 2250 ms; "c" follows at 2500 ms, from a timer started within
  // this step.
  clock.Advance(1ms + ToastState::kMotion);
  EXPECT_TRUE(toast.shown());
  EXPECT_EQ(toast.text(), "c");
}

}  // namespace
}  // namespace veyra::app::screens
