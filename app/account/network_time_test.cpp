#include "app/account/network_time.h"

#include <gtest/gtest.h>

#include "app/account/test_fixture.h"

namespace veyra::app::account {
namespace {

using testing::SpinUntil;

class NetworkTimeTest : public ::testing::Test, public testing::ClientFixture {
 protected:
  void SetUp() override {
    if (panel.Port() == 0) PEER_UNAVAILABLE("fake_panel.py did not start: " + panel.Server().Lines());
  }
  NetworkTimeCheck Check() {
    return {&state, panel.Origin() + "/time", [] { return kNow * 1000 + 999; }};
  }
  static constexpr std::int64_t kNow = 1'800'000'000;
  veyra::testing::FakePanel panel{VEYRA_FAKE_PANEL, {}};
};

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
  EXPECT_EQ(raw[0].rfind("GET /time/checktime?otype=json ", 0), 0u) << raw[0];
}

TEST_F(NetworkTimeTest, NoServiceSendsNothingAndAStalledOneEndsAfterFiveSeconds) {
  auto check = Check();
  check.timeService.clear();
  EXPECT_EQ(testing::Await(checkNetworkTime(check)), NetworkTime{});
  EXPECT_TRUE(panel.Requests().empty());

  panel.Script({{"route", "time/checktime"}, {"hold", true}});
  testing::Captured captured(false);
  auto result = controller::testing::Spawn(checkNetworkTime(Check()));
  ASSERT_TRUE(SpinUntil([&] { return panel.Server().Count("request time/checktime") > 0; },
                        10000));
  clock.Advance(controller::Millis(4999));
  SpinUntil([] { return false; }, 50);
  EXPECT_FALSE(result->has_value());
  clock.Advance(controller::Millis(1));
  ASSERT_TRUE(SpinUntil([&] { return result->has_value(); }, 5000));
  EXPECT_EQ(**result, NetworkTime{});
  panel.Release("time/checktime");
}

}  // namespace
}  // namespace veyra::app::account
