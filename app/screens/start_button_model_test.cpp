/*
 * Drives the button model with hand-set providers in place of a running engine. The first test
 * meets one visibility condition at a time. The second follows presses and run times, with `calls`
 * recording what setRunning was given.
 */
#include "app/screens/start_button_model.h"

#include <gtest/gtest.h>

#include "app/controller/clock.h"

namespace veyra::app::screens {
namespace {

struct StartButtonModelTest : testing::Test {
  StartButtonModelTest() {
    holder.SetAppState(model::InitialAppState(800, 14));
    holder.SetConfig(model::Config{});
  }
  controller::ManualClock clock;
  model::StateHolder holder;
  model::StateProviders providers{holder};
  std::vector<bool> calls;
};

TEST_F(StartButtonModelTest, ShownOnlyInitialisedWithAProfileThatHasGroups) {
  StartButtonModel button(providers, {}, clock);
  EXPECT_FALSE(button.shown());
  providers.initProvider.Set(true);
  EXPECT_FALSE(button.shown());  // no profile
  providers.profilesProvider.Set({model::Profile{}});
  EXPECT_FALSE(button.shown());  // a profile without groups
  button.setHasGroups(true);
  EXPECT_TRUE(button.shown());
  providers.initProvider.Set(false);
  EXPECT_FALSE(button.shown());
}

TEST_F(StartButtonModelTest, QuickPressesStartOnceAndTheRunTimeShows) {
  StartButtonModel button(
      providers, [this](bool v) { calls.push_back(v); }, clock);
  EXPECT_EQ(button.text(), QStringLiteral("连接"));
  EXPECT_EQ(button.width(), 120);
  button.press();
  button.press();  // the run time has not arrived: refused
  EXPECT_EQ(calls, std::vector<bool>{true});
  EXPECT_EQ(button.width(), 150);
  providers.runTimeProvider.Set(3000);
  EXPECT_EQ(button.text(), QStringLiteral("00:00:03"));
  button.press();
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  // The provider still holds 3000 here, yet the text is back to the stopped one, because text()
  // looks at the button's own state before the run time.
  EXPECT_EQ(button.text(), QStringLiteral("连接"));

  // Stopped elsewhere while the button believes it runs: it follows.
  StartButtonModel running(providers, {}, clock);
  // The run time was never cleared by the press above, so a model built now takes its start state
  // from that value and begins as running.
  EXPECT_TRUE(running.isStart());
  providers.runTimeProvider.Set(std::nullopt);
  EXPECT_FALSE(running.isStart());
}

}  // namespace
}  // namespace veyra::app::screens
