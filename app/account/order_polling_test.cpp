/*
 * Tests the order polling over a fake panel and, further down, the timing and motion of the
 * celebration. The polling tests move a manual clock by whole periods and count the requests, the
 * success steps and the dialogs. The celebration tests need no panel; they use fixed seeds and
 * count ticks, bursts and steps.
 */
#include "app/account/order_polling.h"

#include <gtest/gtest.h>

#include "app/account/celebration.h"
#include "app/account/test_fixture.h"
#include "app/controller/one_shot.h"

namespace veyra::app::account {
namespace {

using controller::Millis;
using testing::SpinUntil;

class Counting final : public Celebration {
 public:
  void showCelebration() override { ++shown; }
  int shown = 0;
};

class PollingOverFake : public testing::SignedInOverFake {
 protected:
  void SetUp() override {
    SignedInOverFake::SetUp();
    // Returning from the base set-up does not leave this one, so a skip or a fatal failure there
    // has to be checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    polling.setCelebration(&celebration);
    polling.setCheckSubscription([this]() -> QCoro::Task<> {
      ++subscriptionChecks;
      // With slow unset the subscription check ends at once; a test that sets it holds the success
      // steps open at this point.
      if (slow) co_await slow->Wait();
    });
    polling.setPaidDialog([this](std::string title, std::string message) {
      dialogs.push_back(title + "|" + message);
    });
  }
  void Status(Json data) { panel.Script({{"route", "user/order/check"}, {"json", {{"data", data}}}}); }
  // One period on: the tick's check ends.
  void Tick() {
    // The count is read before the clock moves, so the wait ends on a new check and not on an
    // earlier one. A changed status therefore cannot overtake a request that is still running.
    const auto before = polling.finishedChecks();
    clock.Advance(Millis(3000));
    ASSERT_TRUE(SpinUntil([&] { return polling.finishedChecks() > before; }));
  }
  std::size_t Checks() { return panel.Raw("user/order/check").size(); }

  // The period keeps its default of 3000 ms, which is the step that Tick advances by.
  StatusPolling polling{{client.get(), &clock}};
  Counting celebration;
  int subscriptionChecks = 0;
  std::shared_ptr<controller::OneShot<bool>> slow;
  std::vector<std::string> dialogs;
};

TEST_F(PollingOverFake, PendingCancelledAndNoneKeepPollingPaidEndsWithOneSuccess) {
  EXPECT_FALSE(orderCountsAsPaid(std::nullopt));
  for (int s : {0, 2}) EXPECT_FALSE(orderCountsAsPaid(s));
  for (int s : {1, 3, 4, 7, -1}) EXPECT_TRUE(orderCountsAsPaid(s));

  polling.startStatusPolling("T1");
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // An answer of 500 gives no status at all, and polling goes on just as it does for 0 and 2.
  panel.Script({{"route", "user/order/check"}, {"status", 500}, {"json", Json::object()}});
  Tick();
  Status(0);
  Tick();
  Status(2);
  Tick();
  EXPECT_EQ(Checks(), 3u);
  EXPECT_TRUE(polling.polling("T1"));
  EXPECT_EQ(celebration.shown, 0);

  Status(3);
  Tick();
  EXPECT_EQ(celebration.shown, 1);
  EXPECT_EQ(subscriptionChecks, 1);
  EXPECT_EQ(dialogs, std::vector<std::string>{"支付成功|您的订单已支付成功，服务已开通\n可能需要等待几分钟"});
  EXPECT_FALSE(polling.polling("T1"));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Three more periods pass without a request: the fourth check, which found the order paid, was
  // the last.
  clock.Advance(Millis(9000));
  EXPECT_EQ(Checks(), 4u);

  Status(7);  // outside the table: paid
  polling.startStatusPolling("T2");
  Tick();
  EXPECT_EQ(dialogs.size(), 2u);
  EXPECT_FALSE(polling.polling("T2"));
}

TEST_F(PollingOverFake, ASlowSubscriptionCheckGivesOneSuccessAndSkipsTicks) {
  slow = std::make_shared<controller::OneShot<bool>>();
  Status(3);
  polling.startStatusPolling("T1");
  clock.Advance(Millis(3000));
  // The check must have reached its subscription step before the clock moves on, since that is
  // where it is held.
  ASSERT_TRUE(SpinUntil([&] { return subscriptionChecks == 1; }));
  clock.Advance(Millis(3000));
  clock.Advance(Millis(3000));
  EXPECT_EQ(Checks(), 1u);  // the running check holds the later ticks back
  EXPECT_TRUE(dialogs.empty());
  slow->Set(true);
  ASSERT_TRUE(SpinUntil([&] { return !dialogs.empty(); }));
  EXPECT_EQ(celebration.shown, 1);
  EXPECT_EQ(subscriptionChecks, 1);
  EXPECT_FALSE(polling.polling("T1"));

  // The same order found paid again (a restarted poll) ends without a second success.
  slow.reset();
  polling.startStatusPolling("T1");
  Tick();
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_FALSE(polling.polling("T1"));
}

TEST_F(PollingOverFake, RestartsReplaceSideBySideOrdersAndASignOutSendsNothing) {
  polling.startStatusPolling("T1");
  // The second start replaces the entry and its timer, so three starts leave two polls and two
  // timers.
  polling.startStatusPolling("T1");
  polling.startStatusPolling("T2");
  EXPECT_EQ(polling.pollCount(), 2u);
  EXPECT_EQ(clock.PendingTimers(), 2u);
  Status(0);
  clock.Advance(Millis(3000));
  ASSERT_TRUE(SpinUntil([&] { return polling.finishedChecks() == 2; }));
  EXPECT_EQ(Checks(), 2u);

  // Signed out, checkOrder returns no status before it sends anything. The ticks still run and
  // end, so both polls stay while the request count remains 2.
  client->setSignIn(std::nullopt, std::nullopt);
  Tick();
  Tick();
  EXPECT_EQ(Checks(), 2u);
  EXPECT_EQ(polling.pollCount(), 2u);
  polling.stopStatusPolling("T1");
  polling.stopStatusPolling("T2");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(CelebrationRun, FiftyNineBurstsPerEmitter33MsApartThenFinished) {
  controller::ManualClock clock;
  CelebrationRun run(clock, 7);
  int repaints = 0;
  run.onTick([&] { ++repaints; });
  run.start(800, 600);
  // 32 ms is one short of the first tick at 33 ms.
  clock.Advance(Millis(32));
  EXPECT_EQ(run.tickCount(), 0);
  clock.Advance(Millis(1));
  ASSERT_NE(run.left(), nullptr);
  EXPECT_EQ(run.left()->bursts(), 1);
  EXPECT_EQ(run.left()->particles().size(), 5u);
  EXPECT_DOUBLE_EQ(run.right()->particles()[0].x, 800);  // the right edge
  // 300 is half the height of 600 given to start.
  EXPECT_DOUBLE_EQ(run.left()->particles()[0].y, 300);
  // One tick has run and 59 more make 60, while the bursts stop at 59.
  clock.Advance(Millis(33 * 59));
  EXPECT_EQ(run.tickCount(), 60);
  EXPECT_TRUE(run.finished());
  EXPECT_EQ(run.left()->bursts(), 59);
  EXPECT_EQ(run.right()->bursts(), 59);
  clock.Advance(Millis(33 * 10));
  EXPECT_EQ(run.left()->bursts(), 59);
  // 1 + 59 + 10 ticks: the repaints go on after the run has finished giving bursts.
  EXPECT_EQ(repaints, 70);

  // A second start restarts from nothing.
  run.start(800, 600);
  // A start drops the old emitters, and new ones exist only from the next tick.
  EXPECT_EQ(run.left(), nullptr);
  EXPECT_FALSE(run.finished());
  clock.Advance(Millis(33));
  EXPECT_EQ(run.left()->bursts(), 1);
  run.stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ConfettiEmitter, SeededStepsRiseFallAndFade) {
  ConfettiEmitter a(leftEmitterSettings(), 3), b(leftEmitterSettings(), 3);
  a.burst(1000, 800);
  b.burst(1000, 800);
  // The same settings and the same seed must give the same particles, which the checks below rely
  // on.
  for (std::size_t i = 0; i < a.particles().size(); ++i)
    EXPECT_DOUBLE_EQ(a.particles()[i].angle, b.particles()[i].angle);
  const Particle start = a.particles()[0];
  a.step();
  EXPECT_GT(a.particles()[0].x, start.x);  // launched to the upper right at 60 ± 27.5 degrees
  EXPECT_LT(a.particles()[0].y, start.y);
  for (int i = 0; i < 80; ++i) a.step();
  const double top = a.particles()[0].y;
  a.step();
  // y grows downwards, so about 3 more per step means a steady fall.
  EXPECT_NEAR(a.particles()[0].y - top, 3, 0.05);  // the launch has decayed: it falls
  EXPECT_LT(a.particles()[0].opacity(), 1);
  // 1 + 80 + 1 + 118 steps make the full 200.
  for (int i = 0; i < 118; ++i) a.step();
  EXPECT_TRUE(a.particles().empty());  // 200 steps of life
}

}  // namespace
}  // namespace veyra::app::account
