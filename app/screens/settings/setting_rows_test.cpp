/*
 * Tests SettingRows at two levels. The Rows fixture puts it over a bare GlobalState and checks
 * shown values, writes, checks on typed text and signals. RowsInApp puts it on the state of a real
 * MainWindow, with the test answering the engine's requests, to see what a write sets off in the
 * app. Time there is a manual clock, so a test writes, advances past the debounce, then calls
 * Answer to reply to the engine traffic and list the methods asked for.
 */
#include "app/screens/settings/setting_rows.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/controller/config_builder.h"
#include "app/controller/link_test_fixture.h"
#include "app/controller/preferences_store.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/screens/main_window.h"
#include "app/l10n/locale.h"
#include "app/controller/testing/fake_account.h"
#include "app/screens/root_theme.h"
#include "app/screens/settings/general_writes.h"
#include "app/screens/widgets/texts.h"

namespace veyra::app::screens {
namespace {

using namespace controller;

// Fixture over a bare state, with no window or engine behind it.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to clear it before the fixture is destroyed.
    model::SetAppLogSink([this](const model::Log& l) { logs.push_back(l.payload.value_or("")); });
    state.setConfig(model::Config{});
    state.setAppState(model::InitialAppState(420, 6));
  }
  void TearDown() override { model::SetAppLogSink(nullptr); }
  const model::VorneConfig& patch() { return state.config().patchVorneConfig; }
  // Submits `text` through `submit` and waits for the outcome.
  bool Submit(void (SettingRows::*submit)(const QVariant&, const QString&), const QVariant& text) {
    // The spy has to exist before the call, because submitted may be emitted before the call
    // returns.
    QSignalSpy done(&rows, &SettingRows::submitted);
    (rows.*submit)(text, "Row");
    // Waits only if the signal has not come yet; waiting after it had arrived would run into the
    // timeout.
    if (done.isEmpty()) EXPECT_TRUE(done.wait(2000));
    return done.at(0).at(0).toBool();
  }

  // The order matters: state uses clock and rows uses state, and destruction runs the other way,
  // so rows goes while the state it listens to still exists.
  ManualClock clock;
  GlobalState state{clock, []() -> QCoro::Task<bool> { co_return true; }};
  SettingRows rows{state};
  std::vector<std::string> logs;
};

TEST_F(Rows, DefaultsAsThePagesShowThem) {
  EXPECT_EQ(rows.logLevel(), "info");
  EXPECT_EQ(rows.globalUa(), QVariant(QString()));
  EXPECT_EQ(rows.keepAliveInterval(), 30);
  EXPECT_EQ(rows.testUrl(), rows.defaultTestUrl());
  EXPECT_EQ(rows.mixedPort(), 7890);
  // The two lists match by position: unified delay, TCP concurrent and geo low memory start on,
  // the other four off.
  EXPECT_EQ((std::vector<bool>{rows.ipv6(), rows.allowLan(), rows.unifiedDelay(), rows.findProcess(),
                               rows.tcpConcurrent(), rows.geoLowMemory(), rows.externalController()}),
            (std::vector<bool>{false, false, true, false, true, true, false}));
  EXPECT_EQ(rows.appSwitches(),
            (QVariantList{true, false, false, false, false, true, true, true}));
  EXPECT_EQ(rows.themeMode(), "dark");
  // Compared as a double, the type in which the getter hands the colour to QML.
  EXPECT_EQ(rows.primaryColor(), QVariant(double(0xFF1976D2)));
  EXPECT_FALSE(rows.pureBlack());
  EXPECT_EQ(rows.locale(), "");
}

// Dismissed pickers (undefined) change nothing; the Default option ("") stores none.
TEST_F(Rows, PickerResults) {
  // A default-built QVariant is invalid, which is how an undefined from QML arrives.
  const QVariant dismissed;
  // Index 0 is the Default option, so index 1 is the first preset.
  rows.chooseUa(rows.uaOptions().at(1));
  EXPECT_EQ(patch().globalUa, std::string(kUaPresets[0]));
  rows.chooseUa(dismissed);
  EXPECT_EQ(patch().globalUa, std::string(kUaPresets[0]));
  rows.chooseUa(rows.uaOptions().at(0));
  EXPECT_EQ(patch().globalUa, std::nullopt);
  // None is what gets stored; the default user agent for the given version is filled in when the
  // engine's parameters are built.
  EXPECT_EQ(buildUpdateConfigParams(state.config(), "1.0.0").config.globalUa,
            defaultUserAgent("1.0.0"));

  rows.chooseLogLevel("error");
  rows.chooseLogLevel(dismissed);
  EXPECT_EQ(patch().logLevel, model::LogLevel::error);

  rows.chooseLocale("zh_CN");
  rows.chooseLocale(dismissed);
  EXPECT_EQ(state.config().appSetting.locale, "zh_CN");
  EXPECT_EQ(rows.locale(), "zh_CN");
  // An empty string is a real choice of Default and clears the locale, unlike the invalid value
  // above, which left it alone.
  rows.chooseLocale(QString());
  EXPECT_EQ(state.config().appSetting.locale, std::nullopt);
}

// A failed check stores nothing and logs its one line; a dismissed dialog does nothing at all.
TEST_F(Rows, InputRowsStoreOnlyWhatPassesTheirCheck) {
  // submit is a member pointer, so one table can drive three rows, and the checks below compare it
  // to pick the matching getter.
  struct Case {
    void (SettingRows::*submit)(const QVariant&, const QString&);
    QString text;
    bool stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&SettingRows::submitProxyPort, "1024", true, ""},
      {&SettingRows::submitProxyPort, "49151", true, ""},
      {&SettingRows::submitProxyPort, "1023", false, "Invalid port"},
      {&SettingRows::submitProxyPort, "49152", false, "Invalid port"},
      {&SettingRows::submitProxyPort, "0", false, "Invalid port"},
      {&SettingRows::submitProxyPort, "7890", true, ""},  // the Reset value
      {&SettingRows::submitKeepAliveInterval, "1", true, ""},
      {&SettingRows::submitKeepAliveInterval, "0", false, "Invalid keepAliveInterval"},
      {&SettingRows::submitKeepAliveInterval, "-3", false, "Invalid keepAliveInterval"},
      {&SettingRows::submitKeepAliveInterval, "abc", false, "not a whole number: abc"},
      {&SettingRows::submitKeepAliveInterval, "", false, "not a whole number: "},
      {&SettingRows::submitTestUrl, "ftp://x", true, ""},
      {&SettingRows::submitTestUrl, "http://", true, ""},
      {&SettingRows::submitTestUrl, "HTTP://x", false, "Invalid url"},
      {&SettingRows::submitTestUrl, "x", false, "Invalid url"},
  };
  for (const auto& c : cases) {
    // Taken anew for every case, since values stored by earlier cases stay in the state.
    const model::Config before = state.config();
    logs.clear();
    EXPECT_EQ(Submit(c.submit, c.text), c.stored) << c.text.toStdString();
    if (c.stored) {
      EXPECT_TRUE(logs.empty());
      if (c.submit == &SettingRows::submitProxyPort) EXPECT_EQ(rows.mixedPort(), c.text.toInt());
      if (c.submit == &SettingRows::submitKeepAliveInterval)
        EXPECT_EQ(rows.keepAliveInterval(), c.text.toInt());
      if (c.submit == &SettingRows::submitTestUrl) EXPECT_EQ(rows.testUrl(), c.text);
    } else {
      EXPECT_EQ(state.config(), before) << c.text.toStdString();
      ASSERT_EQ(logs.size(), 1u) << c.text.toStdString();
      // Compares just the end of the line, so the message may have other text in front of it.
      EXPECT_EQ(logs[0].substr(logs[0].size() - c.error.size()), c.error);
    }
  }
  QSignalSpy done(&rows, &SettingRows::submitted);
  const model::Config before = state.config();
  // No wait is needed: Submit returns on a dismissed value before its coroutine starts, so no
  // signal can come later.
  rows.submitProxyPort(QVariant(), "Row");
  EXPECT_TRUE(done.isEmpty());
  EXPECT_EQ(state.config(), before);
}

// A change notifies only its own row.
TEST_F(Rows, EachRowIsToldOnlyOfItsField) {
  QSignalSpy ipv6(&rows, &SettingRows::ipv6Changed), lan(&rows, &SettingRows::allowLanChanged),
      port(&rows, &SettingRows::mixedPortChanged), theme(&rows, &SettingRows::themeModeChanged),
      color(&rows, &SettingRows::primaryColorChanged);
  rows.setGeneralSwitch(int(GeneralSwitch::ipv6), true);
  // The default colour is set, so storing none is a real change and gives exactly one signal.
  rows.setPrimaryColor(QVariant::fromValue(nullptr));
  EXPECT_EQ(ipv6.count(), 1);
  EXPECT_EQ(color.count(), 1);
  // Counts cannot be negative, so a sum of 0 means that none of the three signals fired.
  EXPECT_EQ(lan.count() + port.count() + theme.count(), 0);
  EXPECT_EQ(state.config().themeProps.primaryColor, std::nullopt);
  EXPECT_TRUE(rows.primaryColor().isNull());
  rows.setThemeMode("system");
  EXPECT_EQ(state.config().themeProps.themeMode, model::ThemeMode::system);
}

// Through the preferences and the next start: IPv6 back on, the platform colour (none) kept.
TEST_F(Rows, ARestartShowsIpv6OnAndKeepsTileOne) {
  // IPv6 is off by default already; the write spells out that false is what gets saved, so the
  // true seen after loading must come from loadConfig.
  rows.setGeneralSwitch(int(GeneralSwitch::ipv6), false);
  rows.setPrimaryColor(QVariant::fromValue(nullptr));
  model::InMemoryPreferenceStore store;
  ASSERT_TRUE(model::saveConfig(store, state.config()));
  // A second state filled from the same store plays the next start of the app.
  GlobalState next(clock, []() -> QCoro::Task<bool> { co_return true; });
  loadConfig(store, next);
  SettingRows shown(next);
  EXPECT_TRUE(shown.ipv6());
  EXPECT_TRUE(shown.primaryColor().isNull());
}

// Pure black with Light chosen: the light scheme the root builds is the same in every colour.
TEST_F(Rows, PureBlackWithLightChangesNoVisibleColour) {
  rows.setThemeMode("light");
  const auto before = rootScheme(state.config().themeProps, {}, false);
  rows.setPureBlack(true);
  EXPECT_EQ(rootScheme(state.config().themeProps, {}, false), before);
  // The counterpart of the check above: with the last argument true, pure black does change the
  // scheme, so the equality does not hold merely because the switch has no effect.
  EXPECT_NE(rootScheme(state.config().themeProps, {}, true),
            rootScheme(withPureBlack(state.config().themeProps, false), {}, true));
}

// Stands in for the system's launch entry and keeps the last value asked for.
class RecordingLaunch final : public LaunchAtLogin {
 public:
  QCoro::Task<> setLaunchAtLogin(bool enable) override {
    enabled = enable;
    co_return;
  }
  bool enabled = false;  // the system's entry
};

// The pages' writes on the main window's state, with the fake engine behind it.
class RowsInApp : public StateLinkTest {
 protected:
  void SetUp() override {
    // The base set-up and StartState come first, because deps takes raw pointers from state and
    // core.
    LinkTest::SetUp();
    StartState(420, 6);
    deps.state = state.get();
    deps.controller.core = core.get();
    deps.controller.dialogs = &dialogs;
    deps.controller.profiles.home = dir.path().toStdString();
    deps.controller.account = &account;
    // Records the status instead of exiting, which would end the test run itself.
    deps.controller.exitProcess = [this](int status) { exits.push_back(status); };
    deps.controller.stopEngine = [this]() -> QCoro::Task<bool> {
      ++engineStops;
      co_return true;
    };
    deps.controller.hideWindow = [this]() -> QCoro::Task<> {
      ++hides;
      co_return;
    };
    deps.dispatcher = &dispatcher;
    deps.links = &links;
    deps.launchAtLogin = &launch;
    // Never calls the listener and returns a stop function that does nothing, so no network change
    // disturbs a test.
    deps.connectivity = [](std::function<void(ConnectivityWatcher::Kinds)>) {
      return std::function<void()>([] {});
    };
    deps.autoUpdateProfiles = []() -> QCoro::Task<> { co_return; };
    deps.initApp = []() -> QCoro::Task<> { co_return; };
    main = std::make_unique<MainWindow>(deps);
    rows = std::make_unique<SettingRows>(*state);
    state->homeFrame = true;
  }
  void TearDown() override {
    // Runs 48 seconds of manual time in eight steps while everything is still alive. The event
    // loop gets a turn after each step, so work started by one timer can be run out by a later
    // step.
    for (int i = 0; i < 8; ++i) {
      clock.Advance(Millis(6000));
      // The condition never holds, so this just runs the event loop for the full 20 ms.
      testing::SpinUntil([] { return false; }, 20);
    }
    // Rows and window both work on the state, so they go before it. The engine handler goes last,
    // after twice its config timeout, so that requests still open can expire while it exists.
    rows.reset();
    main.reset();
    state.reset();
    clock.Advance(CoreHandler::kConfigTimeout * 2);
    testing::SpinUntil([] { return false; }, 30);
    core.reset();
    LinkTest::TearDown();
  }
  // The methods the engine is asked for until `done`, answering each with its default.
  std::vector<std::string> Answer(const std::function<bool()>& done, int limitMs = 2000) {
    std::vector<std::string> methods;
    testing::SpinUntil(
        [&] {
          // Takes every request waiting at this poll before done is asked, so a condition on
          // sentConfig sees an updateConfig from the same round.
          while (auto read = control.TakeRead(0)) {
            const std::string method = (*read)["action"].value("method", "");
            methods.push_back(method);
            // The data field is JSON text inside the JSON request, hence the second parse. A later
            // updateConfig overwrites an earlier one.
            if (method == "updateConfig")
              sentConfig = Json::parse((*read)["action"]["data"].get<std::string>());
            control.Reply(*read, (*read)["action"]["default-value"]);
          }
          // With a condition that never holds, the whole limit is used up, which is how the tests
          // show that something is not sent.
          return done();
        },
        limitMs);
    return methods;
  }
  static int Count(const std::vector<std::string>& m, const std::string& name) {
    return int(std::count(m.begin(), m.end(), name));
  }

  QTemporaryDir dir;
  testing::RecordingDialogs dialogs;
  controller::testing::FakeAccount account;  // signed out
  LinkListener links;
  RecordingLaunch launch;
  MainWindowDeps deps;
  std::unique_ptr<MainWindow> main;
  std::unique_ptr<SettingRows> rows;
  // Null until the first updateConfig arrives, which the tests use as their sign that an apply has
  // happened.
  Json sentConfig;
  std::vector<int> exits;
  int engineStops = 0, hides = 0;
};

TEST_F(RowsInApp, TwoSwitchesWithin600msMakeOneApplyCarryingBoth) {
  rows->setGeneralSwitch(int(GeneralSwitch::allowLan), true);
  clock.Advance(Millis(300));
  // The second write restarts the 600 ms wait. Counted from the first write it comes at 300, so
  // nothing may be sent at 899 and one apply is due at 900; without the restart it would already
  // have gone out at 600.
  rows->setGeneralSwitch(int(GeneralSwitch::tcpConcurrent), false);
  clock.Advance(Millis(599));
  EXPECT_EQ(Count(Answer([] { return false; }, 200), "updateConfig"), 0);
  clock.Advance(Millis(1));
  auto methods = Answer([&] { return !sentConfig.is_null(); });
  EXPECT_EQ(Count(methods, "updateConfig"), 1);
  EXPECT_EQ(sentConfig["config"]["allow-lan"], true);
  EXPECT_EQ(sentConfig["config"]["tcp-concurrent"], false);
  // Two more seconds show that the first write left no apply of its own behind.
  clock.Advance(Millis(2000));
  EXPECT_EQ(Count(Answer([] { return false; }, 200), "updateConfig"), 0);
}

TEST_F(RowsInApp, TestUrlStartsNoApplyAndTravelsWithTheNext) {
  QSignalSpy done(rows.get(), &SettingRows::submitted);
  rows->submitTestUrl("ftp://x", "Test url");
  // The signal may already have come during the call, so the count is looked at before waiting.
  ASSERT_TRUE(done.count() == 1 || done.wait(2000));
  // Well past the 600 ms debounce, so an apply started by the URL would have shown by now.
  clock.Advance(Millis(2000));
  EXPECT_EQ(Count(Answer([] { return false; }, 200), "updateConfig"), 0);
  // Any switch that does start an apply will do here; the stored URL has to travel in its params.
  rows->setGeneralSwitch(int(GeneralSwitch::ipv6), true);
  clock.Advance(Millis(600));
  Answer([&] { return !sentConfig.is_null(); });
  EXPECT_EQ(sentConfig["params"]["test-url"], "ftp://x");
}

TEST_F(RowsInApp, ApplicationSwitchEffects) {
  // Auto launch on and off within the debounce: the entry stays as it was.
  launch.enabled = false;
  rows->setAppSwitch(int(AppSwitch::autoLaunch), true);
  clock.Advance(Millis(300));
  rows->setAppSwitch(int(AppSwitch::autoLaunch), false);
  // Far beyond the debounce, so whatever the two writes left pending has run before the entry is
  // checked.
  clock.Advance(Millis(1200));
  testing::SpinUntil([] { return false; }, 50);
  EXPECT_FALSE(launch.enabled);
  rows->setAppSwitch(int(AppSwitch::autoLaunch), true);
  clock.Advance(Millis(600));
  // The clock fires the timer, but the call itself runs in a coroutine, so the event loop is run
  // until its effect shows.
  testing::SpinUntil([&] { return launch.enabled; }, 500);
  EXPECT_TRUE(launch.enabled);

  // Logcat: the Logs page at once, "startLog" only with the next apply.
  auto labels = [&] {
    std::vector<model::PageLabel> out;
    for (const auto& item : main->navigation().currentNavigationsStateProvider.Read().value)
      out.push_back(item.label);
    return out;
  };
  state->providers().viewWidthProvider.Set(1200);  // Logs is a desktop and "more" page
  rows->setAppSwitch(int(AppSwitch::openLogs), true);
  // Read without advancing the clock: the page has to appear with the write itself, not after a
  // debounce.
  const auto shown = labels();
  EXPECT_NE(std::find(shown.begin(), shown.end(), model::PageLabel::logs), shown.end());
  EXPECT_EQ(Count(Answer([] { return false; }, 200), "startLog"), 0);
  rows->setGeneralSwitch(int(GeneralSwitch::ipv6), true);
  clock.Advance(Millis(600));
  // Answer stops once updateConfig is seen, so startLog has to come before it or be waiting in the
  // same round.
  EXPECT_EQ(Count(Answer([&] { return !sentConfig.is_null(); }), "startLog"), 1);

  // Only statistics proxy: one setState.
  rows->setAppSwitch(int(AppSwitch::onlyStatisticsProxy), false);
  // The clock is not advanced, so setState goes out without a debounce. The full 300 ms are spent
  // so that a second one would be counted too.
  auto methods = Answer([] { return false; }, 300);
  EXPECT_EQ(Count(methods, "setState"), 1);
}

// The stored "zh_CN" reads back as language and country, and the app's texts follow at once.
TEST_F(RowsInApp, ChosenLanguageTakesEffectAtOnce) {
  rows->chooseLocale("zh_CN");
  EXPECT_EQ(rows->locale(), "zh_CN");
  // The middle part stays empty, so "CN" after the underscore is read as the country and nothing
  // else.
  EXPECT_EQ(l10n::localeFromString(state->config().appSetting.locale),
            (l10n::Locale{"zh", std::nullopt, "CN"}));
  EXPECT_EQ(Texts::instance()->localizedText("language"), QString::fromUtf8("语言"));
  EXPECT_EQ(Texts::instance()->localizedText("zh_CN"), QString::fromUtf8("中文简体"));
  // Switching back shows that the texts follow every choice, not just the first one.
  rows->chooseLocale("en");
  EXPECT_EQ(Texts::instance()->localizedText("language"), "Language");
}

TEST_F(RowsInApp, MinimizeOnExitDecidesWhatClosingTheWindowDoes) {
  auto close = [&] {
    // Shared with the coroutine because that may still be running when close() gives up after five
    // seconds; a local flag would be gone by then.
    auto finished = std::make_shared<bool>(false);
    // Takes the task and the flag as parameters, which live in the coroutine frame, whereas
    // captures would vanish with this temporary lambda.
    [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
      co_await t;
      *d = true;
    }(main->controller().handleWindowClose(), finished);
    // Replies to the engine while waiting, since a close that asks the engine something could not
    // finish without an answer.
    Answer([&] { return *finished; }, 5000);
  };
  close();  // on: hidden, the engine keeps running
  EXPECT_EQ(hides, 1);
  EXPECT_EQ(engineStops, 0);
  EXPECT_TRUE(exits.empty());
  rows->setAppSwitch(int(AppSwitch::minimizeOnExit), false);
  close();
  EXPECT_EQ(engineStops, 1);
  // One entry with status 0: the process is asked to exit exactly once across both closes.
  EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
}  // namespace veyra::app::screens
