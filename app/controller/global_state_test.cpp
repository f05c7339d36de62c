/*
 * Checks the shared state from the outside, by writing through the providers and reading back from
 * the records or the proxy mirror, so the path between them is what is tested. Tests that need a
 * working state take the fixture, while those about the time before set-up build a bare
 * GlobalState. Both run on a manual clock, so the debounce test steps through its delay without
 * real waiting.
 */
#include "app/controller/global_state.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/controller/testing/recording_controller.h"
#include "app/model/utils.h"

namespace veyra::app::controller {
namespace {

TEST(GlobalState, HandlesReadBeforeTheyAreSetAreProgrammingErrors) {
  // Declared before the state, which keeps a reference to it, so that it is destroyed after the
  // state.
  ManualClock clock;
  GlobalState state(clock, [] { return testing::NoListener(); });
  EXPECT_THROW(state.config(), model::StateNotReady);
  EXPECT_THROW(state.appState(), model::StateNotReady);
  EXPECT_THROW(state.appController(), model::StateNotReady);
  EXPECT_THROW(state.viewController(), model::StateNotReady);
  EXPECT_FALSE(state.isService);
  EXPECT_FALSE(state.homeFrame);
  EXPECT_EQ(state.messageOffset.value(), QPointF(0, 0));
  EXPECT_FALSE(state.loop().runStartTime.has_value());
  EXPECT_EQ(state.loop().tickTimer, nullptr);
  testing::RecordingController controller;
  state.setAppController(&controller);
  EXPECT_EQ(&state.appController(), &controller);
  // The controller is declared after the state and so dies first; the state must let go of the
  // pointer before that.
  state.setAppController(nullptr);
}

TEST(GlobalState, TheMirrorWritesEachChangeIntoTheRecordsAndNothingForTheSameValue) {
  testing::StateFixture f;
  auto& groups = f.state.providers().groupsProvider;
  int notices = 0;
  groups.Listen([&](auto&, auto&) { ++notices; });
  // Kept to compare addresses: a record replaced by an equal one would pass a comparison of
  // contents.
  const model::AppState* before = &f.state.appState();
  f.state.providers().sortNumProvider.Set(0);  // same number: nothing
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(&f.state.appState(), before);
  groups.Set(groups.Read());  // an equal but new list counts
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(f.state.appState().packages.empty());
  // A copy, so the record stays as it was until Set. Flipping the flag makes this a real change
  // whatever its default is.
  auto setting = f.state.config().appSetting;
  setting.onlyStatisticsProxy = !setting.onlyStatisticsProxy;
  f.state.providers().appSettingProvider.Set(setting);
  EXPECT_EQ(f.state.config().appSetting.onlyStatisticsProxy, setting.onlyStatisticsProxy);
  EXPECT_EQ(f.controller.count("savePreferences"), 0u);  // the mirror saves nothing
}

TEST(GlobalState, NoticesNeedATextAndASinkAndCarryANewId) {
  testing::StateFixture f;
  f.state.showNotice("before any sink");  // nothing, and no failure
  std::vector<model::CommonMessage> shown;
  f.state.setNoticeSink([&](const model::CommonMessage& m) { shown.push_back(m); });
  f.state.showNotice("");
  EXPECT_TRUE(shown.empty());
  f.state.showNotice("engine stopped");
  // The same text again is a second notice and not a repeat to be dropped; the ids tell the two
  // apart.
  f.state.showNotice("engine stopped");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "engine stopped");
  EXPECT_EQ(shown[0].duration, std::chrono::seconds(3));
  EXPECT_NE(shown[0].id, shown[1].id);
  // The 4 that opens the third group is the version, and 8, 9, a or b opening the fourth is the
  // variant.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // A single draw proves little: an unset variant digit would still be one of the four allowed out
  // of sixteen, a quarter of the time.
  for (int i = 0; i < 200; ++i) {
    auto id = newMessageId();
    ASSERT_TRUE(std::regex_match(id, v4)) << id;
  }
}

TEST(GlobalState, TheAppLogGoesIntoTheLogsRingOnceTheControllerIsSet) {
  ManualClock clock;
  GlobalState state(clock, [] { return testing::NoListener(); });
  state.setConfig(model::Config{});
  state.setAppState(model::InitialAppState(1000, 12));
  model::appLog("early");  // console only
  EXPECT_EQ(state.appState().logs->size(), 0u);
  testing::RecordingController controller;
  state.setAppController(&controller);
  // Held across the next log line to show that the line was added to this same ring.
  const auto ring = state.appState().logs;
  model::appLog("later");
  ASSERT_EQ(state.appState().logs->size(), 1u);
  EXPECT_EQ((*state.appState().logs)[0].payload, "[veyra] later");
  EXPECT_TRUE(state.appState().logs == ring);  // in place, no new value
  // The service process: the console only.
  state.isService = true;
  ::testing::internal::CaptureStdout();
  model::appLog("service line");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[veyra] service line"),
            std::string::npos);
  EXPECT_EQ(state.appState().logs->size(), 1u);
  state.setAppController(nullptr);
}

TEST(GlobalState, TheProxyMirrorFollowsThePortAndTheRunTime) {
  testing::StateFixture f;
  EXPECT_EQ(f.state.proxyPort(), 7890);
  EXPECT_FALSE(f.state.proxyRunning());
  // Any value means running and no value means stopped; the time itself does not matter to the
  // mirror.
  f.state.providers().runTimeProvider.Set(1000);
  EXPECT_TRUE(f.state.proxyRunning());
  auto vorne = f.state.config().patchVorneConfig;
  vorne.mixedPort = 7891;
  f.state.providers().patchVorneConfigProvider.Set(vorne);
  EXPECT_EQ(f.state.proxyPort(), 7891);
  f.state.providers().runTimeProvider.Set(std::nullopt);
  EXPECT_FALSE(f.state.proxyRunning());
}

TEST(GlobalState, TenCheckIpRequestsWithin100MsRaiseTheCounterOnce) {
  testing::StateFixture f;
  auto& counter = f.state.providers().checkIpNumProvider;
  int notices = 0;
  counter.Listen([&](auto, auto) { ++notices; });
  // Requests fall at 0, 10, and so on to 90 ms, and the last Advance leaves the clock at 100 ms,
  // 10 ms after the last request. Adding 589 gives 599, one short of the 600 ms delay, which each
  // request starts anew.
  for (int i = 0; i < 10; ++i) {
    addCheckIpNum(f.state);
    f.clock.Advance(Millis(10));
  }
  f.clock.Advance(Millis(589));  // 599 ms after the last
  EXPECT_EQ(counter.Read(), 0);
  f.clock.Advance(Millis(1));
  EXPECT_EQ(counter.Read(), 1);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(f.state.appState().checkIpNum, 1);
}

}  // namespace
}  // namespace veyra::app::controller
