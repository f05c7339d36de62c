/*
 * Checks the health checker against a local counting server, so the evidence is the number of
 * requests per path, plus the log lines for cases where nothing is sent. The tests cover the timer
 * being started by a registration, the concurrency limit, the one-second guard, filter merging and
 * lazy ticks. Checks and ticks are run to completion on the test thread, and each test closes its
 * health check at the end.
 */
#include "engine/adapter/provider/health_check.h"

#include <gtest/gtest.h>

#include "engine/adapter/provider/testing_server.h"
#include "engine/common/runtime/sync.h"
#include "engine/log/log.h"

namespace veyra::adapter::provider {
namespace {

using test_support::CountingServer;
using test_support::Direct;
using test_support::Numbered;

class HealthCheckTest : public ::testing::Test {
 protected:
  // The lines the tests look for are logged at debug level, so the level is lowered while the
  // output itself is silenced; TearDown restores both for other tests.
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
    log::SetLevel(log::LogLevel::Debug);
    sub_ = log::Subscribe();
  }
  void TearDown() override {
    log::UnSubscribe(sub_);
    log::SetLevel(log::LogLevel::Info);
    log::SetOutput(nullptr);
  }
  // Takes everything queued so far, so a second call sees only lines logged since the first.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    while (auto e = sub_->TryReceive()) out.push_back(e->Payload);
    return out;
  }
  bool LoggedStart(const std::string& prefix) {
    for (const auto& l : Logged())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  log::Subscription sub_;
  CountingServer server_;
};

TEST_F(HealthCheckTest, NoProviderUrlGroupStartsTimer) {
  auto hc = std::make_shared<HealthCheck>(Direct({"a", "b"}), "", 0, 60, true,
                                          constant::ExpectedStatus());
  EXPECT_EQ(hc->Interval().count(), 0);  // no url, no timer
  EXPECT_EQ(hc->Timeout().count(), 5000);
  EXPECT_FALSE(hc->Started());
  // The provider has no url and interval 0, so this registration both supplies the interval and
  // starts the timer.
  hc->registerHealthCheckTask(server_.Url("/u"), {}, "", 300);
  EXPECT_EQ(hc->Interval().count(), 300);
  EXPECT_TRUE(hc->Started());
  // Its own url and an empty one are ignored.
  hc->registerHealthCheckTask("  ", {}, "", 10);
  runtime::RunSync(hc->check());
  EXPECT_TRUE(LoggedStart("Health Check has been skipped due to testUrl is empty, {"));
  // Two proxies on one registered address make two requests; the provider's empty url adds none.
  EXPECT_EQ(server_.Count("/u"), 2);
  hc->Close();
}

TEST_F(HealthCheckTest, TenAtOnceAndOneRunPerSecond) {
  // Both intervals are 0, so no timer runs and every request comes from the explicit checks.
  auto hc = std::make_shared<HealthCheck>(Direct(Numbered(25)), server_.Url("/own"), 0, 0, true,
                                          constant::ExpectedStatus());
  hc->registerHealthCheckTask(server_.Url("/group"), {}, "", 0);
  runtime::RunSync(hc->check());
  EXPECT_EQ(server_.Count("/own"), 25);
  EXPECT_EQ(server_.Count("/group"), 25);
  EXPECT_LE(server_.MaxInFlight(), 10);
  // The lower bound shows that tests do overlap; a strictly serial run would also satisfy the
  // upper one.
  EXPECT_GE(server_.MaxInFlight(), 2);
  runtime::RunSync(hc->check());  // within the second: no new run
  // 25 proxies on two addresses make 50, and the second check adds nothing.
  EXPECT_EQ(server_.Total(), 50);
  hc->Close();
}

TEST_F(HealthCheckTest, UnfilteredRegistrationTestsEveryProxy) {
  // Filtered first and unfiltered last still tests all: the unfiltered group needs every member.
  auto hc = std::make_shared<HealthCheck>(Direct(Numbered(25)), "", 0, 0, true,
                                          constant::ExpectedStatus());
  hc->registerHealthCheckTask(server_.Url("/u"), {}, "HK", 0);
  hc->registerHealthCheckTask(server_.Url("/u"), {}, "US", 0);
  hc->registerHealthCheckTask(server_.Url("/v"), {}, "HK`JP", 0);
  hc->registerHealthCheckTask(server_.Url("/u"), {}, "", 0);
  runtime::RunSync(hc->check());
  EXPECT_EQ(server_.Count("/u"), 25);
  EXPECT_EQ(server_.Count("/v"), 10);  // HK and JP only
  hc->Close();
}

TEST_F(HealthCheckTest, LazyTicksSkipUntilUsed) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local variable by reference, so the test moves time forward without
  // sleeping.
  auto hc = std::make_shared<HealthCheck>(Direct({"a"}), server_.Url("/t"), 0, 60, true,
                                          constant::ExpectedStatus(), [&now] { return now; });
  runtime::RunSync(hc->tick());  // never used
  EXPECT_EQ(server_.Total(), 0);
  EXPECT_TRUE(LoggedStart("Skip once health check because we are lazy"));
  hc->touch();
  // 30 s since the touch is less than the 60 s interval, so the tick counts the provider as in
  // use.
  now += std::chrono::seconds(30);
  runtime::RunSync(hc->tick());
  EXPECT_EQ(server_.Count("/t"), 1);
  hc->Close();
}

}  // namespace
}  // namespace veyra::adapter::provider
