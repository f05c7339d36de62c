/*
 * Checks the loop's timing and its part in a core restart. The first test moves a manual clock by
 * hand, with short real-time spins between the steps so that woken coroutines can run. The second
 * makes the engine exit and lets restartCore set the new one up, reading the order of the steps
 * from one shared list.
 */
#include "app/controller/update_task_loop.h"

#include "app/controller/link_test_fixture.h"
#include "app/controller/restart_core.h"

namespace veyra::app::controller {
namespace {

using testing::AwaitVoid;
using testing::SpinUntil;

struct LoopRecord {
  std::vector<std::string> events;
  std::vector<Millis> passes;  // when each pass began, on the manual clock
};

// A task that records the pass and takes `busy` of clock time.
QCoro::Task<> Tick(ManualClock* clock, LoopRecord* record, Clock::TimePoint origin, Millis busy) {
  // Times are kept relative to the test's start, so they compare as plain offsets such as 1300 ms.
  record->passes.push_back(std::chrono::duration_cast<Millis>(clock->Now() - origin));
  record->events.push_back("tick");
  if (busy.count() > 0) co_await Sleep(*clock, busy);
}

QCoro::Task<bool> StartListener(LoopRecord* record) {
  record->events.push_back("startListener");
  co_return true;
}

TEST(UpdateTaskLoop, NextPassStartsOneSecondAfterTheLastEnded) {
  ManualClock clock;
  LoopRecord record;
  const auto origin = clock.Now();
  UpdateTaskLoop loop(clock, [&record] { return StartListener(&record); });
  std::vector<UpdateTaskLoop::UpdateTask> tasks{
      [&] { return Tick(&clock, &record, origin, Millis(300)); }};
  // Ends with its first pass, which waits on the manual clock.
  QCoro::Task<> start = loop.startUpdateTasks(std::move(tasks));
  ASSERT_TRUE(SpinUntil([&] { return record.events.size() == 2; }, 5000));
  EXPECT_EQ(record.events[0], "startListener");
  EXPECT_TRUE(loop.runStartTime.has_value());
  // The pass sleeps 300 ms, then the next one comes 1 s after it ended.
  clock.Advance(Millis(300));
  // The predicate never holds, so this only spins for its limit of 20, giving the woken pass time
  // to end and arm its timer before the clock moves again.
  SpinUntil([] { return false; }, 20);
  clock.Advance(Millis(999));
  SpinUntil([] { return false; }, 20);
  // The clock stands at 300 + 999 = 1299 ms, one short of the second pass.
  EXPECT_EQ(record.passes.size(), 1u);
  clock.Advance(Millis(1));
  ASSERT_TRUE(SpinUntil([&] { return record.passes.size() == 2; }, 5000));
  EXPECT_EQ(record.passes[1], Millis(1300));
  // A start while the timer is armed runs no extra pass.
  clock.Advance(Millis(300));
  SpinUntil([] { return false; }, 20);
  // The second pass began at 1300 ms and ended at 1600 ms, so the timer is armed for 2600 ms and
  // this call returns at its guard.
  EXPECT_TRUE(AwaitVoid(loop.runUpdateTasks(), 1000));
  EXPECT_EQ(record.passes.size(), 2u);
  // A stop during a pass arms nothing after it.
  clock.Advance(Millis(1000));
  ASSERT_TRUE(SpinUntil([&] { return record.passes.size() == 3; }, 5000));
  // The third pass began at 2600 ms and is suspended in its 300 ms sleep. The stop changes the
  // epoch, so the pass leaves after the sleep without reaching the line that arms a timer.
  loop.stopUpdateLoop();
  clock.Advance(Millis(10000));
  SpinUntil([] { return false; }, 20);
  EXPECT_EQ(record.passes.size(), 3u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

QCoro::Task<> InitCore(CoreService* service, std::vector<std::string>* steps) {
  steps->push_back("initCore");
  nlohmann::ordered_json init =
      co_await service->sendAction(ResultKind::Bool, model::ActionMethod::getIsInit);
  steps->push_back(init == true ? "init" : "not init");
}

QCoro::Task<> Counter(std::vector<std::string>* steps) {
  steps->push_back("tick");
  co_return;
}

TEST_F(LinkTest, RestartCoreStartsTheEngineSetsItUpAndResumesTheLoop) {
  qputenv("VEYRA_FAKE_ENGINE_AUTO", "1");
  Start();
  std::vector<std::string> steps;
  UpdateTaskLoop loop(clock, [this, &steps]() -> QCoro::Task<bool> {
    steps.push_back("startListener");
    // The coroutine is an inner lambda without captures: its pointer is a parameter and lives in
    // the coroutine's frame, whereas captures would be read through a lambda object that may be
    // gone after a suspension.
    return [](CoreService* s) -> QCoro::Task<bool> {
      nlohmann::ordered_json r =
          co_await s->sendAction(ResultKind::Bool, model::ActionMethod::startListener);
      co_return r == true;
    }(service.get());
  });
  // The list is set directly, so a start that brings no tasks still has one to run.
  loop.tickTasks = {[&steps] { return Counter(&steps); }};
  RestartSteps restart{[this, &steps] { return InitCore(service.get(), &steps); },
                       [] { return true; }, &loop};
  service->SetRestartHandler([this, restart] { return restartCore(*service, restart); });

  control.Send({{"op", "exit"}, {"code", 0}});
  ASSERT_TRUE(SpinUntil([&] { return service->failedStarts() == 1; }, 10000));
  // The restart waits on the manual clock, so nothing starts until the first backoff has been
  // passed by hand.
  clock.Advance(CoreService::kFirstBackoff);
  ASSERT_TRUE(control.TakeEvent("hello"));
  ASSERT_TRUE(SpinUntil([&] { return steps.size() >= 4; }, 10000));
  EXPECT_EQ(steps, (std::vector<std::string>{"initCore", "not init", "startListener", "tick"}));
  EXPECT_EQ(starts, 2);
  loop.stopUpdateLoop();
}

}  // namespace
}  // namespace veyra::app::controller
