/*
 * Runs the login page's start-up against a fake panel and checks the order of its effects. The
 * ports append a word each to one event list and the fake keeps the routes it was asked, so the
 * tests compare whole sequences rather than single calls. A test scripts the panel first and then
 * runs initLoginPage, because the requests begin as soon as that coroutine runs. Where the
 * start-up has to wait, for a failed link or an open dialog, the test starts it without awaiting
 * it and moves the manual clock or answers the dialog itself.
 */
#include "app/account/login_bootstrap.h"

#include <gtest/gtest.h>

#include "app/account/test_fixture.h"
#include "app/controller/one_shot.h"

namespace veyra::app::account {
namespace {

using namespace testing;
using controller::Millis;

// A confirmation the test answers when it likes.
class HeldDialogs final : public UpdateDialogs {
 public:
  bool hasContext() const override { return true; }
  QCoro::Task<bool> confirm(std::string title, std::vector<std::string>, std::string,
                            std::string) override {
    // The title is recorded before the wait, so a test can see that the dialog is open while its
    // answer is still outstanding.
    shown.push_back(title);
    auto value = co_await answer->Wait();
    // A wait that ends without a value counts as a refusal, like an answer of false.
    co_return value && *value;
  }
  QCoro::Task<> inform(std::string title, std::string, std::string) override {
    shown.push_back(title);
    co_return;
  }
  std::shared_ptr<controller::OneShot<bool>> answer =
      std::make_shared<controller::OneShot<bool>>();
  std::vector<std::string> shown;
};

// The login page's start over the fake panel: its built-in link "c", its notice, its guest
// configuration and its user; the ports record what the page and the root were asked.
class LoginStart : public ::testing::Test, public ClientFixture {
 protected:
  void SetUp() override {
    // Port 0 stands for a fake panel that did not come up; the rest of the set-up needs its
    // origin.
    if (panel.Port() == 0) PEER_UNAVAILABLE("fake_panel.py did not start: " + panel.Server().Lines());
    values = TestValues();
    // The addresses are filled in here because the fake's port is known only at run time. The link
    // is kept enciphered in the service values, so the test enciphers its own; an empty text would
    // mean that this failed.
    values.noticeAddress = panel.Origin() + "/getTime";
    values.linkText = Encipher(values, panel.Origin() + "/link/c");
    ASSERT_FALSE(values.linkText.empty());
    selector = std::make_unique<PanelDomainSelector>(
        PanelDomainSelectorOptions{client.get(), &state, &values, &opener});
    // A stored sign-in is in place before the bootstrap exists, so the tests start as a returning
    // user.
    secrets.values[std::string(kUserTokenKey)] = "tok";
    secrets.values[std::string(kAuthDataKey)] = "auth";
    LoginBootstrapOptions o;
    o.client = client.get();
    o.selector = selector.get();
    o.update = {client.get(), &dialogs, &opener, "1.2.3", "linux"};
    // The mounted port is left unset, so the page counts as mounted throughout these tests.
    o.ports.showWindow = [this]() -> QCoro::Task<> {
      events.push_back("window");
      co_return;
    };
    o.ports.updateTray = [this] { events.push_back("tray"); };
    o.ports.showToast = [this](std::string text) { toasts.push_back(text); };
    o.ports.startWatch = [this]() -> QCoro::Task<> {
      events.push_back("watch");
      co_return;
    };
    o.ports.replaceWithHome = [this] { events.push_back("home"); };
    o.ports.initApp = [this]() -> QCoro::Task<> {
      events.push_back("initApp");
      co_return;
    };
    o.ports.initLinkListener = [this] { events.push_back("links"); };
    bootstrap = std::make_unique<LoginBootstrap>(std::move(o));
    // Keeps the value at each change signal, which tells a flag that never moved from one that
    // went false and back.
    QObject::connect(bootstrap.get(), &LoginBootstrap::loginStartupChanged,
                     [this] { startups.push_back(bootstrap->loginStartup()); });
  }
  // The configuration names the fake itself as the panel's domain, so the requests after discovery
  // come back to the same server.
  void Config(Json config) {
    config["domain"] = {panel.Origin()};
    panel.Script({{"route", "link/c"}, {"config", config}});
  }
  // The panel routes in the order they were asked.
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (auto& r : panel.Requests()) out.push_back(r.route);
    return out;
  }

  veyra::testing::FakePanel panel{VEYRA_FAKE_PANEL, {}};
  ServiceValues values;
  RecordingOpener opener;
  HeldDialogs dialogs;
  std::unique_ptr<PanelDomainSelector> selector;
  std::unique_ptr<LoginBootstrap> bootstrap;
  std::vector<std::string> events, toasts;
  std::vector<bool> startups;
};

TEST_F(LoginStart, AnAcceptedSignInGoesHomeAndARefusedOneShowsTheForm) {
  Config(Json::object());
  Captured captured;
  ASSERT_TRUE(AwaitVoid(bootstrap->initLoginPage()));
  EXPECT_EQ(events, (std::vector<std::string>{"window", "tray", "watch", "home", "initApp",
                                              "links"}));
  // The stored sign-in is tried last: the user is asked only after the link and the guest
  // configuration have answered.
  EXPECT_EQ(Routes(), (std::vector<std::string>{"getTime", "link/c", "guest/comm/config",
                                                "user/info"}));
  const std::string out = captured.Stop();
  EXPECT_LT(out.find("登录init"), out.find("用户已登录，直接跳转到主页"));
  EXPECT_TRUE(bootstrap->loginStartup());
  // The form must not be enabled even for a moment on the way to the home page.
  EXPECT_EQ(std::count(startups.begin(), startups.end(), false), 0);
  EXPECT_TRUE(toasts.empty());

  // The panel refuses the stored sign-in: the form, the values still stored.
  events.clear();
  panel.Reset();
  Config(Json::object());
  panel.Script({{"route", "user/info"}, {"status", 401}, {"json", {{"message", "no"}}}});
  ASSERT_TRUE(AwaitVoid(bootstrap->initLoginPage()));
  EXPECT_FALSE(bootstrap->loginStartup());
  EXPECT_EQ(events, (std::vector<std::string>{"window", "tray"}));
  EXPECT_EQ(secrets.values[std::string(kUserTokenKey)], "tok");
  EXPECT_EQ(secrets.values[std::string(kAuthDataKey)], "auth");
  EXPECT_TRUE(toasts.empty());
}

TEST_F(LoginStart, WithoutAReachableLinkTheFormStaysDisabled) {
  panel.Script({{"route", "link/c"}, {"status", 404}});
  Captured captured;
  // Started without awaiting it, since it can finish only after the test has moved the manual
  // clock.
  auto started = controller::testing::SpawnVoid(bootstrap->initLoginPage());
  // The failed link completes 5 s after its failure.
  ASSERT_TRUE(SpinUntil([&] { return captured.ring.find(" access failed") != std::string::npos; },
                        10000));
  // The clock moves only once the failure is in the log: the 5 s run from that failure, so an
  // earlier advance would not count towards them.
  clock.Advance(Millis(5000));
  ASSERT_TRUE(SpinUntil([&] { return *started; }, 10000));
  EXPECT_EQ(toasts, (std::vector<std::string>{"获取配置信息失败", "获取配置信息失败"}));
  EXPECT_NE(captured.Stop().find("获取配置失败"), std::string::npos);
  EXPECT_TRUE(bootstrap->loginStartup());
  // The flag has been true since construction, so a start that leaves the form disabled signals no
  // change.
  EXPECT_TRUE(startups.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"window", "tray"}));
  // Without a panel the stored sign-in is not tried, so no route under user/ may appear.
  for (auto& r : Routes()) EXPECT_EQ(r.find("user/"), std::string::npos) << r;
}

TEST_F(LoginStart, ANewerVersionHoldsTheStartUntilItsDialogIsAnswered) {
  // The app setting does not govern the check at the login page's start.
  model::Config config;
  config.appSetting.autoCheckUpdate = false;
  state.setConfig(config);
  // 1.3.0 for linux is above the 1.2.3 the fixture runs as, so the check opens its dialog.
  Config({{"version", {{"linux", "1.3.0"}}}, {"download", "https://dl.test/app"}});
  Captured captured(false);
  auto started = controller::testing::SpawnVoid(bootstrap->initLoginPage());
  ASSERT_TRUE(SpinUntil([&] { return !dialogs.shown.empty(); }, 10000));
  // The predicate never holds, so this just gives a wrongly early user request 100 ms to show up.
  SpinUntil([] { return false; }, 100);
  EXPECT_TRUE(panel.Raw("user/info").empty());
  EXPECT_FALSE(*started);
  // Refusing the update lets the start go on to the user and the home page, and no download
  // address is opened.
  dialogs.answer->Set(false);
  ASSERT_TRUE(SpinUntil([&] { return *started; }, 10000));
  EXPECT_EQ(dialogs.shown, std::vector<std::string>{"Discover the new version"});
  EXPECT_EQ(panel.Raw("user/info").size(), 1u);
  EXPECT_EQ(events.back(), "links");
  EXPECT_TRUE(opener.opened.empty());
}

}  // namespace
}  // namespace veyra::app::account
