/*
 * Checks the clock comparison with a fake panel in the role of the time service. The wall clock is
 * a fixed number and the timeout runs on a manual clock, so the results do not depend on the
 * machine's time. Two tests call checkNetworkTime directly, for the limit, unusable answers and
 * the timeout; the last one runs checkClock on top of it and looks at what a recording dialog was
 * shown.
 */
#include "app/account/network_time.h"
#include "app/account/panel_account.h"

#include <gtest/gtest.h>

#include "app/account/test_fixture.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/controller/update_nodes_button.h"

namespace veyra::app::account {
namespace {

using testing::SpinUntil;

class NetworkTimeTest : public ::testing::Test, public testing::ClientFixture {
 protected:
  void SetUp() override {
    if (panel.Port() == 0) PEER_UNAVAILABLE("fake_panel.py did not start: " + panel.Server().Lines());
  }
  NetworkTimeCheck Check() {
    // The wall clock stands 999 ms past kNow. Were it rounded up to kNow + 1, the row with kNow +
    // 41 would differ by only 40 s and fail.
    return {&state, panel.Origin() + "/time", [] { return kNow * 1000 + 999; }};
  }
  static constexpr std::int64_t kNow = 1'800'000'000;
  veyra::testing::FakePanel panel{VEYRA_FAKE_PANEL, {}};
};

// A difference of 41 s in either direction is skewed and 40 s is not; the remaining rows give no
// usable time and expect the default result.
TEST_F(NetworkTimeTest, SkewOverFortySecondsFromAWrappedAnswer) {
  struct Case {
    int status;
    std::string body;
    NetworkTime result;
  } cases[] = {
      {200, "x({\"t\":" + std::to_string(kNow + 41) + "})", {true, kNow + 41}},
      {200, "x({\"t\":" + std::to_string(kNow - 41) + "})", {true, kNow - 41}},
      {200, "x({\"t\":" + std::to_string(kNow + 40) + "})", {false, kNow + 40}},
      {500, "{\"t\":" + std::to_string(kNow + 41) + "}", {}},
      {200, "x({\"s\":1})", {}},
      {200, "{\"t\":\"soon\"}", {}},
      {200, "no json", {}},
  };
  testing::Captured captured(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    panel.Script({{"route", "time/checktime"}, {"status", c.status}, {"body", c.body}});
    EXPECT_EQ(testing::Await(checkNetworkTime(Check())), c.result);
  }
  auto raw = panel.Raw("time/checktime");
  ASSERT_FALSE(raw.empty());
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix;
  // the blank after json shows that the query ends there.
  EXPECT_EQ(raw[0].rfind("GET /time/checktime?otype=json ", 0), 0u) << raw[0];
}

TEST_F(NetworkTimeTest, NoServiceSendsNothingAndAStalledOneEndsAfterFiveSeconds) {
  auto check = Check();
  check.timeService.clear();
  EXPECT_EQ(testing::Await(checkNetworkTime(check)), NetworkTime{});
  EXPECT_TRUE(panel.Requests().empty());

  // The held route takes the request but does not answer, so only the timeout can end the check.
  panel.Script({{"route", "time/checktime"}, {"hold", true}});
  testing::Captured captured(false);
  auto result = controller::testing::Spawn(checkNetworkTime(Check()));
  // The request must have reached the fake before the clock moves, so that the transfer is under
  // way.
  ASSERT_TRUE(SpinUntil([&] { return panel.Server().Count("request time/checktime") > 0; },
                        10000));
  // 4999 ms leave the check open, and one more reaches the default timeout of 5000 ms.
  clock.Advance(controller::Millis(4999));
  SpinUntil([] { return false; }, 50);
  EXPECT_FALSE(result->has_value());
  clock.Advance(controller::Millis(1));
  ASSERT_TRUE(SpinUntil([&] { return result->has_value(); }, 5000));
  EXPECT_EQ(**result, NetworkTime{});
  panel.Release("time/checktime");
}

TEST_F(NetworkTimeTest, TheClockStepShowsTheNoticeOnlyWhenSkewed) {
  struct Case {
    int status;
    std::string body;
    bool shown;
  } cases[] = {
      {200, "x({\"t\":" + std::to_string(kNow + 41) + "})", true},
      {200, "x({\"t\":" + std::to_string(kNow + 40) + "})", false},
      {500, "x({\"t\":" + std::to_string(kNow + 41) + "})", false},
      {200, "x({})", false},
  };
  testing::Captured captured(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    panel.Script({{"route", "time/checktime"}, {"status", c.status}, {"body", c.body}});
    // A new recorder for each row keeps the count below to that row alone.
    controller::testing::RecordingModernDialog dialog;
    testing::AwaitVoid(checkClock(Check(), dialog));
    ASSERT_EQ(dialog.shown.size(), c.shown ? 1u : 0u);
    if (!c.shown) continue;
    EXPECT_EQ(std::get<1>(dialog.shown[0]), "系统时间提示");
    // The notice must carry the server's time, not the computer's; the factor turns seconds into
    // microseconds.
    EXPECT_NE(std::get<2>(dialog.shown[0]).find("服务器时间: " +
                                                 controller::localTimeText(model::DateTime{
                                                     (kNow + 41) * 1000000, false})),
              std::string::npos);
  }
}

}  // namespace
}  // namespace veyra::app::account
