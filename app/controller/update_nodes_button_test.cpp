/*
 * Tests the button's looks, notices and timing against a fake account and a manual clock, then the
 * text of the clock-skew notice. The fake import stays pending until the clock passes its hold
 * time, which lets a test look at the button in the middle of a refresh.
 */
#include "app/controller/update_nodes_button.h"

#include <gtest/gtest.h>

#include "app/controller/testing/fake_account.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_controller.h"
#include "app/controller/testing/recording_dialogs.h"

namespace veyra::app::controller {
namespace {

struct NodesButton : ::testing::Test {
  NodesButton() {
    f.state.setNoticeSink([this](const model::CommonMessage& m) { notices.push_back(m.text); });
    account.panelUser = PanelUser{1, 100, 0, 0, std::nullopt, "https://svc.example/sub"};
    account.holdOn = &f.clock;
    // Records the label at each change, so a test can compare the whole sequence of looks and not
    // just the last one.
    button.onChanged = [this] { labels.push_back(button.look().label); };
  }
  // Presses and lets the press run up to its wait.
  void Press() {
    // The button comes in as a parameter because the closure is gone before the suspended
    // coroutine resumes.
    testing::Spawn([](UpdateNodesButton* b) -> QCoro::Task<bool> {
      co_await b->press();
      co_return true;
    }(&button));
  }
  // The state and the account come before the button, which keeps references to both.
  testing::StateFixture f;
  testing::FakeAccount account;
  int controllers = 0;
  UpdateNodesButton button{f.state, account, [this] {
                             ++controllers;
                             return std::make_unique<AppController>(f.state, ControllerDeps{});
                           }};
  std::vector<std::string> notices;
  std::vector<std::string> labels;
};

TEST_F(NodesButton, OneRefreshForTwoPressesThenSuccessShownFor2s) {
  EXPECT_EQ(button.look(), (NodesButtonLook{U'\uE514', "更新节点", true}));
  Press();
  // The first press is still waiting for the import, so this one returns at once: one import, one
  // controller.
  Press();
  EXPECT_EQ(button.look(), (NodesButtonLook{std::nullopt, "更新中...", false}));
  EXPECT_EQ(account.imports, std::vector<std::string>{"https://svc.example/sub"});
  EXPECT_EQ(controllers, 1);
  f.clock.Advance(account.hold);
  ASSERT_TRUE(testing::SpinUntil([&] { return !button.updating(); }, 5000));
  EXPECT_EQ(button.look(), (NodesButtonLook{U'\uE15A', "更新成功", false}));
  Press();  // not pressable while the success shows
  EXPECT_EQ(account.imports.size(), 1u);
  // Checks both sides of the 2000 ms limit: the success look is still there at 1999 and gone one
  // step later.
  f.clock.Advance(Millis(1999));
  EXPECT_EQ(button.look().label, "更新成功");
  f.clock.Advance(Millis(1));
  EXPECT_EQ(button.look().label, "更新节点");
  EXPECT_EQ(notices, (std::vector<std::string>{"更新配置中", "更新配置完成"}));
  // Three changes for three presses: the two ignored ones announced nothing.
  EXPECT_EQ(labels, (std::vector<std::string>{"更新中...", "更新成功", "更新节点"}));
}

TEST_F(NodesButton, AFailedImportNeverShowsSuccess) {
  account.importResult = Unexpected("offline");
  Press();
  f.clock.Advance(account.hold);
  ASSERT_TRUE(testing::SpinUntil([&] { return !button.updating(); }, 5000));
  EXPECT_EQ(button.look().label, "更新节点");
  EXPECT_TRUE(button.look().pressable);
  EXPECT_EQ(notices, (std::vector<std::string>{"更新配置中", "更新配置失败"}));
  // The sequence goes straight from updating to idle, so success did not even flash up in between.
  EXPECT_EQ(labels, (std::vector<std::string>{"更新中...", "更新节点"}));
}

TEST_F(NodesButton, NoSubscriptionAddressGoesIdleAtOnce) {
  // Covers both ways to have no address: no user at all, and a user whose address is empty.
  for (auto user : {std::optional<PanelUser>{}, std::optional<PanelUser>(PanelUser{})}) {
    account.panelUser = user;
    labels.clear();
    Press();
    EXPECT_FALSE(button.updating());
    EXPECT_EQ(labels, (std::vector<std::string>{"更新中...", "更新节点"}));
  }
  EXPECT_TRUE(account.imports.empty());
  // The press ends before the refresh begins, so not even the opening notice is shown.
  EXPECT_TRUE(notices.empty());
}

TEST_F(NodesButton, APendingResetFindsTheButtonGone) {
  {
    UpdateNodesButton other(f.state, account, [this] {
      return std::make_unique<AppController>(f.state, ControllerDeps{});
    });
    // Starts the reset timer directly, without an import, and the scope then destroys the button
    // while it is pending.
    other.onConfigUpdated();
    EXPECT_TRUE(other.done());
  }
  f.clock.Advance(Millis(2000));  // nothing to reach: no crash under the sanitizers
  // The destructor removed the timer itself, so nothing is left waiting on the clock.
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

TEST(ClockSkewNotice, ShownOnlyWhenSkewedWithAServerTime) {
  testing::RecordingModernDialog dialog;
  // Builds the instants from local wall time, so the expected text holds in any time zone.
  // Milliseconds times 1000 give the microseconds DateTime stores.
  auto local = [](int y, int mo, int d, int h, int mi, int s) {
    QDateTime t(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
    return model::DateTime{t.toMSecsSinceEpoch() * 1000, false};
  };
  const auto now = local(2026, 3, 1, 9, 5, 7);
  const auto server = local(2026, 3, 1, 21, 0, 0);
  // Each of these two calls meets only one of the two conditions, and neither may open the dialog.
  QCoro::waitFor(showClockSkewNotice(dialog, true, std::nullopt, now));
  QCoro::waitFor(showClockSkewNotice(dialog, false, server, now));
  EXPECT_TRUE(dialog.shown.empty());
  QCoro::waitFor(showClockSkewNotice(dialog, true, server, now));
  ASSERT_EQ(dialog.shown.size(), 1u);
  const auto& [icon, title, message] = dialog.shown[0];
  EXPECT_EQ(icon, U'\uE03A');
  EXPECT_EQ(title, "系统时间提示");
  EXPECT_EQ(message,
            "检测到您的系统时间与网络时间不同步，这可能会影响程序的正常运行。请校准您的系统时间。"
            "\n\n当前系统时间: 2026-03-01 09:05:07\n服务器时间: 2026-03-01 21:00:00");
}

}  // namespace
}  // namespace veyra::app::controller
