// The rows' writes reaching the engine (the fake engine behind the real link, the controller's
// debounced patch update) and the operating system's proxy (a recording service).
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/controller/app_controller.h"
#include "app/controller/core_message_listener.h"
#include "app/controller/derived_providers.h"
#include "app/controller/link_test_fixture.h"
#include "app/controller/testing/recording_controller.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/controller/testing/recording_system_proxy.h"
#include "app/screens/settings/setting_row_field.h"

namespace veyra::app::screens {
namespace {

using controller::Millis;
using Json = nlohmann::ordered_json;

class DnsToEngine : public controller::StateLinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    StartState(1000, 12);
    controller::ControllerDeps deps;
    deps.core = core.get();
    deps.dialogs = &dialogs;
    deps.profiles.home = dir.path().toStdString();
    deps.appVersion = "1.0.0";
    controller = std::make_unique<controller::AppController>(*state, std::move(deps));
    state->setAppController(controller.get());
    state->homeFrame = true;
    listener = std::make_unique<controller::CoreMessageListener>(
        *state, dispatcher, controller::ListenerEngine::Of(*core));
  }
  void TearDown() override {
    listener.reset();
    state->setAppController(nullptr);
    controller.reset();
    state.reset();
    clock.Advance(controller::CoreHandler::kConfigTimeout * 2);
    controller::testing::SpinUntil([] { return false; }, 30);
    core.reset();
    LinkTest::TearDown();
  }

  void Write(const char* field, const QVariant& value) { SettingRowField(*state, field).write(value); }

  // Lets the debounce run out and answers the engine's reads until the loading wrapper ended;
  // updateConfig is answered as the engine's reader does: a DNS mode it does not read fails.
  // The update sent, none when there was none.
  std::optional<Json> Flush() {
    const int before = dialogs.loadings;
    clock.Advance(Millis(600));
    std::optional<Json> sent;
    auto serve = [&](int limit) {
      auto read = control.TakeRead(limit);
      if (!read) return false;
      Json answer = (*read)["action"]["default-value"];
      if ((*read)["action"]["method"] == "updateConfig") {
        sent = Json::parse((*read)["action"]["data"].get<std::string>());
        const std::string mode = DnsOf(*sent).value("enhanced-mode", "");
        if (mode != "normal" && mode != "fake-ip" && mode != "redir-host")
          answer = "unsupported DNS mode " + mode;
      }
      control.Reply(*read, answer);
      return true;
    };
    for (int i = 0; i < 200 && !(dialogs.loadings > before && sent); ++i) serve(50);
    // The answer is taken on the App's own loop: wait for the wrapper to end, not for a time.
    for (int i = 0; i < 400 && dialogs.loadingsDone < dialogs.loadings; ++i) serve(25);
    while (serve(150)) {
    }
    return sent;
  }
  static const Json& DnsOf(const Json& update) { return update["config"]["dns"]; }

  QTemporaryDir dir;
  controller::testing::RecordingDialogs dialogs;
  std::unique_ptr<controller::AppController> controller;
  std::unique_ptr<controller::CoreMessageListener> listener;
};

// The override flag travels beside an unchanged record, both ways.
TEST_F(DnsToEngine, OverrideOffKeepsTheRecordAndOnSendsItAgain) {
  Write("overrideDns", true);
  auto first = Flush();
  ASSERT_TRUE(first);
  const model::Dns stored = state->config().patchVorneConfig.dns;
  Write("overrideDns", false);
  EXPECT_EQ(state->config().patchVorneConfig.dns, stored);
  auto off = Flush();
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["params"]["override-dns"], false);
  Write("overrideDns", true);
  auto on = Flush();
  ASSERT_TRUE(on);
  EXPECT_EQ(DnsOf(*on), DnsOf(*first));
  EXPECT_EQ((*on)["params"]["override-dns"], true);
  EXPECT_EQ((*on)["params"]["is-patch"], true);
  EXPECT_TRUE(dialogs.shown.empty());
}

// With the override off, edits are stored and a burst goes out as one update carrying all.
TEST_F(DnsToEngine, ThreeEditsWithin600msSendOneUpdateWithAllThree) {
  Write("dns.listen", QVariant(""));
  clock.Advance(Millis(200));
  Write("dns.fakeIpRange", QVariant(""));
  clock.Advance(Millis(200));
  Write("fallbackFilter.geoipCode", QVariant(""));
  EXPECT_EQ(dialogs.loadings, 0);
  auto sent = Flush();
  ASSERT_TRUE(sent);
  EXPECT_EQ(dialogs.loadings, 1);
  EXPECT_EQ(DnsOf(*sent)["listen"], "");
  EXPECT_EQ(DnsOf(*sent)["fake-ip-range"], "");
  EXPECT_EQ(DnsOf(*sent)["fallback-filter"]["geoip-code"], "");
  EXPECT_EQ((*sent)["params"]["override-dns"], false);
  EXPECT_EQ(state->config().patchVorneConfig.dns.listen, "");
}

// A stored hosts mode fails every update; picking redirHost sends "redir-host" and succeeds.
TEST_F(DnsToEngine, HostsFailsUntilRedirHostIsPicked) {
  SettingRowField mode(*state, "dns.enhancedMode");
  mode.write(QVariant("hosts"));  // not offered; stands for older stored settings
  EXPECT_EQ(mode.value(), QVariant("hosts"));
  ASSERT_TRUE(Flush());
  ASSERT_EQ(dialogs.shown.size(), 1u);
  mode.write(QVariant("redirHost"));
  auto sent = Flush();
  ASSERT_TRUE(sent);
  EXPECT_EQ(DnsOf(*sent)["enhanced-mode"], "redir-host");
  EXPECT_EQ(dialogs.shown.size(), 1u);  // no new failure
  Write("dns.ipv6", true);
  ASSERT_TRUE(Flush());
  EXPECT_EQ(dialogs.shown.size(), 1u);
}

// Reset with the override off: the default record, the flag and hosts kept; again: no update.
TEST_F(DnsToEngine, ResetRestoresTheDefaultRecordOnceOnly) {
  Write("patch.hosts", QVariantList{QVariantMap{{"key", "h"}, {"value", "1.2.3.4"}}});
  Write("dns.nameserver", QStringList{});
  ASSERT_TRUE(Flush());
  NetworkSettingActions actions(*state);
  actions.resetDns();
  auto sent = Flush();
  ASSERT_TRUE(sent);
  EXPECT_EQ(state->config().patchVorneConfig.dns, model::defaultDns());
  EXPECT_FALSE(state->config().overrideDns);
  EXPECT_EQ((*sent)["config"]["hosts"]["h"], "1.2.3.4");
  actions.resetDns();
  EXPECT_FALSE(Flush());
}

struct SystemProxyRows : ::testing::Test {
  controller::testing::StateFixture f;
  controller::ListenerProviders base{f.state};
  controller::DerivedProviders derived{f.state, base, [] { return std::vector<model::NavigationItem>{}; }};
  controller::testing::RecordingSystemProxy service;
  controller::SystemProxyHolder holder{derived.proxyStateProvider, &service};
  SettingRowField systemProxy{f.state, "network.systemProxy"};
  SettingRowField bypass{f.state, "network.bypassDomain"};
};

TEST_F(SystemProxyRows, TheSwitchAndTheBypassListReachTheSystemProxyAtOnce) {
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> calls;  // after the step
  };
  const std::vector<Step> steps{
      {"stopped: cleared", [] {}, {"remove"}},
      {"on while stopped: cleared again, nothing set",
       [&] {
         systemProxy.write(false);
         systemProxy.write(true);
       },
       {"remove", "remove", "remove"}},
      {"running: set with the list", [&] { f.state.providers().runTimeProvider.Set(0); },
       {"remove", "remove", "remove", "set 7890 17"}},
      {"every pattern deleted: set again with none", [&] { bypass.write(QStringList{}); },
       {"remove", "remove", "remove", "set 7890 17", "set 7890 0"}},
      {"off while running: cleared", [&] { systemProxy.write(false); },
       {"remove", "remove", "remove", "set 7890 17", "set 7890 0", "remove"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(service.calls, s.calls);
  }
  EXPECT_TRUE(f.state.config().networkProps.bypassDomain.empty());
}

}  // namespace
}  // namespace veyra::app::screens
