/*
 * Tests how a subscription address handed over by the account becomes a profile. Two fake panels
 * stand for the address as given and for the selected domain, and a fake engine answers the
 * controller's calls. HandOverTest drives the hand-over directly, while EnterHomeTest reaches it
 * through the sign-in start-up and the subscription watch. The tests check the profile list, the
 * record of imported profiles, the log entries and what each panel was asked.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/account/login_bootstrap.h"
#include "app/account/panel_account.h"
#include "app/account/subscription.h"
#include "app/account/test_fixture.h"
#include "app/controller/app_controller.h"
#include "app/controller/link_test_fixture.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/controller/update_nodes_button.h"

namespace veyra::app::account {
namespace {

using controller::AppController;
using controller::testing::Await;
using controller::testing::AwaitVoid;
using controller::testing::Spawn;
using model::Profile;

// Reads the whole file in binary, so a comparison before and after sees every changed byte.
std::string FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A controller over the fake engine whose profiles download from the fake panels: `given` on
// the old address, the selected domain a second panel. Its service account is the panel
// client's, signed out, on the second panel; downloads go through the client's interceptor.
class HandOverTest : public controller::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    Start();
    // The state's callback below calls into core, so core is made first and released after the
    // state.
    core = std::make_unique<controller::CoreHandler>(*service);
    state =
        std::make_unique<controller::GlobalState>(clock, [this] { return core->startListener(); });
    state->setConfig(model::Config{});
    state->setAppState(model::InitialAppState(1000, 12));
    home = dir.path().toStdString();
    PanelClientOptions o;
    o.state = state.get();
    o.preferences = &store;
    o.secrets = &secrets;
    o.appVersion = "1.0.0";
    o.lookup = testing::MapLookup(names);
    client = std::make_unique<PanelClient>(o);
    PanelBootstrapConfig config;
    config.domains = {*domain};
    config.selectedDomain = domain;
    // Selects the second panel as the domain, which is what makes the hand-over rewrite an address
    // on the first.
    client->setBootstrapConfig(config);
    account = std::make_unique<PanelAccount>(*client);
    controller::setSubscriptionLapsed(false);
    controller::ControllerDeps deps;
    deps.core = core.get();
    deps.dialogs = &dialogs;
    deps.profiles = controller::appProfileContext(*state, *core, home, "1.0.0");
    // Lets the client adjust profile downloads, but only those that go to a panel host.
    deps.profiles.prepareRequest = [this](QNetworkRequest r) { return client->interceptPanelOnly(r); };
    deps.appVersion = "1.0.0";
    deps.store = &store;
    deps.account = account.get();
    controller = std::make_unique<AppController>(*state, std::move(deps));
    state->setAppController(controller.get());
    state->homeFrame = true;
    // Both addresses share path and query and differ only in origin, so a test can tell from a
    // profile's url which panel it was made for.
    given = oldPanel.Origin() + "/sub/x?token=t";
    rewritten = newPanel.Origin() + "/sub/x?token=t";
    // The default answer of the selected domain: traffic figures without an expiry, and a file
    // name that becomes the label of a new profile.
    newPanel.Script({{"route", "sub/x"},
                     {"headers",
                      {{"subscription-userinfo", "upload=1; download=2; total=10"},
                       {"content-disposition", "attachment; filename=Service"}}}});
  }
  void TearDown() override {
    // The state holds a plain pointer to the controller, so it is cleared before the controller is
    // destroyed. The rest goes in reverse order of dependence: the account uses the client, and
    // the client uses the state.
    state->setAppController(nullptr);
    controller.reset();
    account.reset();
    client.reset();
    state.reset();
    // Moves the clock well past the engine's configuration timeout, so waits that still hang on it
    // can end while core exists.
    clock.Advance(controller::CoreHandler::kConfigTimeout * 2);
    // The condition is never true, so this spins for its full time and lets pending work finish.
    controller::testing::SpinUntil([] { return false; }, 30);
    core.reset();
    LinkTest::TearDown();
  }

  // Runs one hand-over of the given address to its end, playing the engine meanwhile. The answers
  // map replaces the engine's reply for a method, as in validateConfig giving "bad config", and
  // the methods the engine was asked for are returned through the pointer.
  Result<> Run(std::vector<std::string>* methods = nullptr,
               std::map<std::string, Json> answers = {}) {
    auto out = Spawn(handOver.apply(*controller, given));
    auto m = controller::testing::AnswerReads(
        control, [&] { return out->has_value(); }, answers);
    if (methods) *methods = m;
    EXPECT_TRUE(out->has_value());
    // A hand-over that never ended comes back as a failure, so callers need not test for a missing
    // result.
    return out->value_or(Unexpected("did not end"));
  }
  // Tells how often the engine was asked for one method.
  static int Count(const std::vector<std::string>& methods, const std::string& m) {
    return static_cast<int>(std::count(methods.begin(), methods.end(), m));
  }
  // This is a reference to the live list; a test that compares with an earlier state has to take a
  // copy first.
  const std::vector<Profile>& Profiles() { return state->config().profiles; }
  // A sign-in the panel accepted: the user as the user info read gives it.
  void SignIn() {
    client->setSignIn("tok", "auth");
    auto read = Await(client->fetchUserInfo());
    // The outer value says that the read ended, the inner one is its error, so success is an outer
    // value holding nothing.
    ASSERT_TRUE(read && !*read);
  }
  // Collects the payloads at exactly this level; an entry without a payload counts as an empty
  // text.
  std::vector<std::string> Entries(model::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& l : *state->providers().logsProvider.Read())
      if (l.logLevel == level) out.push_back(l.payload.value_or(""));
    return out;
  }
  void AddProfile(const std::string& id, const std::string& label, bool current) {
    Profile p;
    p.id = id;
    p.label = label;
    // Names under .invalid never resolve, so a profile of the user's own cannot be downloaded by
    // accident.
    p.url = "http://own.invalid/" + id;
    auto& pr = state->providers();
    pr.profilesProvider.Set(controller::setProfile(pr.profilesProvider.Read(), p));
    if (current) pr.currentProfileIdProvider.Set(id);
    // The id is written into the file, so the files of two profiles differ in content.
    ASSERT_TRUE(controller::writeProfileFile(home, id, "mixed-port: 7890 # " + id + "\n"));
  }

  veyra::testing::FakePanel oldPanel{VEYRA_FAKE_PANEL, {}};
  veyra::testing::FakePanel newPanel{VEYRA_FAKE_PANEL, {}};
  // Initialised from newPanel, so it must stay declared after it.
  std::optional<QUrl> domain = QUrl(QString::fromStdString(newPanel.Origin()));
  // Asks for the domain through a function, so it sees the value at the time of the call.
  SubscriptionHandOver handOver{[this] { return domain; }};
  std::string given, rewritten;
  QTemporaryDir dir;
  std::string home;
  std::unique_ptr<controller::CoreHandler> core;
  std::unique_ptr<controller::GlobalState> state;
  std::unique_ptr<AppController> controller;
  controller::testing::RecordingDialogs dialogs;
  model::InMemoryPreferenceStore store;
  testing::MemorySecureStore secrets;
  std::map<std::string, std::string> names;
  std::unique_ptr<PanelClient> client;
  std::unique_ptr<PanelAccount> account;
};

// With no profile at all, the new one also becomes the current one and is recorded as imported.
TEST_F(HandOverTest, AnEmptyListGetsOneCurrentProfileOnTheDomain) {
  testing::Captured captured;
  std::vector<std::string> methods;
  ASSERT_TRUE(Run(&methods));
  ASSERT_EQ(Profiles().size(), 1u);
  const Profile& p = Profiles().front();
  EXPECT_EQ(p.url, rewritten);
  EXPECT_EQ(p.label, "Service");
  ASSERT_TRUE(p.subscriptionInfo);
  EXPECT_EQ(p.subscriptionInfo->upload, 1);
  EXPECT_EQ(p.subscriptionInfo->download, 2);
  EXPECT_EQ(p.subscriptionInfo->total, 10);
  // The header scripted in SetUp has no expire field, which reads as 0.
  EXPECT_EQ(p.subscriptionInfo->expire, 0);
  EXPECT_EQ(state->config().currentProfileId, p.id);
  EXPECT_EQ(controller::importedProfileIds(store), std::vector<std::string>{p.id});
  EXPECT_EQ(captured.Count("使用最佳域名创建成功"), 1u);
  EXPECT_EQ(Entries(model::LogLevel::silent),
            std::vector<std::string>{"新配置已添加并应用: Service"});
  EXPECT_EQ(Count(methods, "updateConfig"), 1);
  // The domain worked, so the given address must not have been contacted.
  EXPECT_TRUE(oldPanel.Raw("sub/x").empty());
}

TEST_F(HandOverTest, ADomainThatFailsFallsBackToTheGivenAddress) {
  // Overrides the answer from SetUp, so only the attempt on the selected domain fails.
  newPanel.Script({{"route", "sub/x"}, {"status", 404}});
  testing::Captured captured;
  ASSERT_TRUE(Run());
  ASSERT_EQ(Profiles().size(), 1u);
  // The profile keeps the address that worked, not the rewritten one.
  EXPECT_EQ(Profiles().front().url, given);
  EXPECT_EQ(captured.Count("使用最佳域名创建失败: "), 1u);
  EXPECT_EQ(captured.Count("使用原始URL创建成功"), 1u);
}

// The imported-profile record, not the address or the label, decides which profile is updated; the
// user's own stays untouched and current.
TEST_F(HandOverTest, OnlyTheRecordedHandOverProfileIsRepointed) {
  AddProfile("A", "Own", true);
  AddProfile("H", "Old service", false);
  controller::markImportedProfile(store, "H");
  // A copy, since the list it comes from changes during the run.
  const Profile own = Profiles().front();
  std::vector<std::string> methods;
  ASSERT_TRUE(Run(&methods));
  ASSERT_EQ(Profiles().size(), 2u);
  EXPECT_EQ(Profiles()[0], own);
  EXPECT_EQ(Profiles()[1].id, "H");
  EXPECT_EQ(Profiles()[1].url, rewritten);
  EXPECT_EQ(state->config().currentProfileId, "A");
  // The message carries the old label: an update keeps it, although the download names the file
  // "Service".
  EXPECT_EQ(Entries(model::LogLevel::silent), std::vector<std::string>{"配置已更新: Old service"});
  // The engine is updated once even though H is not the current profile.
  EXPECT_EQ(Count(methods, "updateConfig"), 1);
}

// Unlike the empty list, an existing current profile stays current when a new one is added, and
// the user's own is not taken over merely because nothing is recorded.
TEST_F(HandOverTest, WithoutARecordedProfileANewOneLeavesTheCurrentOne) {
  AddProfile("A", "Own", true);
  ASSERT_TRUE(Run());
  ASSERT_EQ(Profiles().size(), 2u);
  EXPECT_EQ(Profiles()[0].url, "http://own.invalid/A");
  EXPECT_EQ(Profiles()[1].url, rewritten);
  EXPECT_EQ(state->config().currentProfileId, "A");
  EXPECT_EQ(controller::importedProfileIds(store), std::vector<std::string>{Profiles()[1].id});
}

// The download succeeds but the engine rejects its content. Neither the stored file nor the
// profile list may change, and no configuration may reach the engine.
TEST_F(HandOverTest, AnEngineRefusalKeepsTheFileAndAppliesNothing) {
  AddProfile("A", "Own", true);
  AddProfile("H", "Old service", false);
  controller::markImportedProfile(store, "H");
  const auto path = *controller::profileFilePath(home, "H");
  const std::string before = FileBytes(path);
  // Declared with plain auto, so this is a copy and not a reference to the live list.
  const auto profilesBefore = Profiles();
  testing::Captured captured;
  std::vector<std::string> methods;
  auto result = Run(&methods, {{"validateConfig", "bad config"}});
  EXPECT_FALSE(result);
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_EQ(Profiles(), profilesBefore);
  EXPECT_EQ(Count(methods, "updateConfig"), 0);
  auto errors = Entries(model::LogLevel::error);
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix;
  // the reason after it is left open.
  EXPECT_EQ(errors[0].rfind("更新配置失败: ", 0), 0u);
  EXPECT_EQ(captured.Count("更新配置失败: "), 1u);
}

// Two overlapping hand-overs must not each see an empty list and add a profile. For the same
// address they share one download; for different addresses the second runs after the first and
// updates its profile, giving two downloads but still one profile.
TEST_F(HandOverTest, TwoAtOnceOnAnEmptyListMakeOneProfile) {
  struct Case {
    const char* name;
    bool sameAddress;
    std::size_t downloads;
  } cases[] = {{"same address: shared", true, 1}, {"other address: after it", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newPanel.Reset();
    // Holding the answers keeps the first download open while the second hand-over is started.
    newPanel.Script({{"route", "sub/x"}, {"hold", true}});
    newPanel.Script({{"route", "sub/y"}, {"hold", true}});
    // Clears the list, the current id and the import record together, so the second case starts as
    // empty as the first.
    state->providers().profilesProvider.Set({});
    state->providers().currentProfileIdProvider.Set(std::nullopt);
    store.Remove(controller::kImportedProfilesKey);
    const std::string second = c.sameAddress ? given : oldPanel.Origin() + "/sub/y?token=t";
    auto a = Spawn(handOver.apply(*controller, given));
    auto b = Spawn(handOver.apply(*controller, second));
    // The request has to arrive before its release, which proves that the first hand-over is
    // really under way.
    ASSERT_TRUE(controller::testing::SpinUntil([&] { return !newPanel.Raw("sub/x").empty(); }));
    newPanel.Release("sub/x");
    newPanel.Release("sub/y");
    controller::testing::AnswerReads(control, [&] { return a->has_value() && b->has_value(); });
    ASSERT_TRUE(a->has_value() && b->has_value());
    // The first star reaches the optional, the second the result inside it, which is true on
    // success.
    EXPECT_TRUE(**a);
    EXPECT_TRUE(**b);
    EXPECT_EQ(Profiles().size(), 1u);
    EXPECT_EQ(newPanel.Requests().size(), c.downloads);
  }
}

// Both addresses fail, each with its own status. The hand-over then reports failure, adds no
// profile and leaves one error entry.
TEST_F(HandOverTest, AnyFailedDownloadFailsTheHandOver) {
  newPanel.Script({{"route", "sub/x"}, {"status", 404}});
  oldPanel.Script({{"route", "sub/x"}, {"status", 500}});
  testing::Captured captured;
  EXPECT_FALSE(Run());
  EXPECT_TRUE(Profiles().empty());
  EXPECT_EQ(captured.Count("使用原始URL也失败: "), 1u);
  EXPECT_EQ(Entries(model::LogLevel::error).size(), 1u);
}


// The subscription read's data: a usable plan whose address is `url`, unless changed by `edit`.
Json Subscription(const std::string& url, std::function<void(Json&)> edit = {}) {
  // Usable because 3 of 100 units are used, the expiry lies far ahead and a plan is set. The edit
  // function breaks one of these at a time.
  Json data = {{"email", "user@example.test"}, {"transfer_enable", 100}, {"u", 1}, {"d", 2},
               {"expired_at", 4102444800}, {"plan_id", 1}, {"token", "t"},
               {"subscribe_url", url}};
  if (edit) edit(data);
  return {{"route", "user/getSubscribe"}, {"json", {{"data", data}}}};
}

// The sign-in start-up's hand-over to the home page, over the controller's real watch.
class EnterHomeTest : public HandOverTest {
 protected:
  // Each port records an event, so the order of the steps can be compared as a list. The flags are
  // part of the watch event because they must already have changed when the watch starts.
  void SetUp() override {
    HandOverTest::SetUp();
    LoginBootstrapOptions o;
    o.client = client.get();
    o.ports.startWatch = [this]() -> QCoro::Task<> {
      events.push_back(std::string("watch ") + (bootstrap->loginStartup() ? "startup" : "-") +
                       (bootstrap->loginInProgress() ? " busy" : ""));
      // Waits for the watch's first pass, which is why the home event below can count its
      // subscription read.
      co_await controller->startSubscriptionWatchAndWait();
    };
    o.ports.replaceWithHome = [this] {
      events.push_back("home after " + std::to_string(newPanel.Raw("user/getSubscribe").size()) +
                       " read");
    };
    o.ports.initApp = [this]() -> QCoro::Task<> {
      events.push_back("initApp");
      // Only starts the import and does not wait for it, so enterHome can end before the profile
      // exists.
      importSubscription(*account, *controller);
      co_return;
    };
    o.ports.initLinkListener = [this] { events.push_back("links"); };
    bootstrap = std::make_unique<LoginBootstrap>(std::move(o));
    // Both flags start opposite to what enterHome sets, so the tests see a real change.
    bootstrap->setLoginStartup(false);
    bootstrap->setLoginInProgress(true);
    // The subscription read needs a signed-in client.
    SignIn();
  }
  void TearDown() override {
    // The bootstrap points to the client and its ports use the controller, so it goes before the
    // base class destroys both.
    bootstrap.reset();
    HandOverTest::TearDown();
  }
  // Runs enterHome, answering the engine until `done` holds too.
  void EnterHome(const std::function<bool()>& done) {
    auto entered = controller::testing::SpawnVoid(bootstrap->enterHome());
    // The extra condition covers work that outlasts enterHome, such as the import.
    controller::testing::AnswerReads(control, [&] { return *entered && done(); });
    EXPECT_TRUE(*entered);
  }
  std::unique_ptr<LoginBootstrap> bootstrap;
  std::vector<std::string> events;
};

TEST_F(EnterHomeTest, TheFirstPassRunsBeforeHomeThenTheSubscriptionBecomesTheProfile) {
  // The panel reports the address on the old origin, yet the profile must end up on the selected
  // domain.
  newPanel.Script(Subscription(given));
  testing::Captured captured;
  // The silent entry is written when the profile has been applied, so it marks the end of the
  // import.
  EnterHome([&] { return !Entries(model::LogLevel::silent).empty(); });
  // No "busy" after "watch startup" means that sign-in was no longer in progress, and "1 read"
  // that the first pass came before the page change.
  EXPECT_EQ(events, (std::vector<std::string>{"watch startup", "home after 1 read", "initApp",
                                              "links"}));
  EXPECT_TRUE(bootstrap->loginStartup());
  EXPECT_FALSE(bootstrap->loginInProgress());
  ASSERT_EQ(Profiles().size(), 1u);
  EXPECT_EQ(Profiles().front().url, rewritten);
  EXPECT_EQ(captured.Count("发现用户订阅URL，开始更新配置"), 1u);
}

TEST_F(EnterHomeTest, AnUnusableSubscriptionReachesHomeWithoutAnImport) {
  // Each edit breaks one condition. With u at 98 and d still 2, usage is exactly the 100 allowed,
  // so reaching the limit already counts as nothing left.
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
  } cases[] = {
      {"no plan", [](Json& d) { d.erase("plan_id"); }},
      {"no traffic left", [](Json& d) { d["u"] = 98; }},
      {"past its expiry", [](Json& d) { d["expired_at"] = 1000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    newPanel.Reset();
    newPanel.Script(Subscription(given, c.edit));
    testing::Captured captured;
    // There is no import to wait for, so only enterHome itself has to end.
    EnterHome([] { return true; });
    EXPECT_EQ(events.back(), "links");
    EXPECT_EQ(captured.Count("发现用户订阅URL"), 0u);
    // Spins for the full time to give a wrongly started import the chance to show up before the
    // checks.
    controller::testing::SpinUntil([] { return false; }, 100);
    EXPECT_TRUE(newPanel.Raw("sub/x").empty());
    EXPECT_TRUE(Profiles().empty());
  }
}

// Once the user has signed out, the periodic pass removes the service's profile and its record,
// while the user's own profile stays and remains current.
TEST_F(EnterHomeTest, AfterSignOutTheNextPassDeletesOnlyTheHandOverProfile) {
  AddProfile("A", "Own", true);
  AddProfile("H", "Service", false);
  controller::markImportedProfile(store, "H");
  newPanel.Script(Subscription(given));
  // The first pass runs signed in, so H is updated and still there before the sign-out.
  EnterHome([&] { return !Entries(model::LogLevel::silent).empty(); });
  ASSERT_EQ(Profiles().size(), 2u);
  AwaitVoid(client->clearCredentials());
  // Clears the requests seen so far, so the check at the end covers only the pass after sign-out.
  newPanel.Reset();
  // One full period makes the watch run again without real waiting.
  clock.Advance(AppController::kSubscriptionPeriod);
  controller::testing::AnswerReads(control, [&] { return Profiles().size() == 1; });
  ASSERT_EQ(Profiles().size(), 1u);
  EXPECT_EQ(Profiles().front().id, "A");
  EXPECT_EQ(state->config().currentProfileId, "A");
  EXPECT_TRUE(newPanel.Requests().empty());
  EXPECT_TRUE(controller::importedProfileIds(store).empty());
}

TEST_F(HandOverTest, TheUpdateNodesButtonShowsAnEngineRefusalAsAFailure) {
  AddProfile("A", "Own", true);
  AddProfile("H", "Service", false);
  controller::markImportedProfile(store, "H");
  SignIn();
  newPanel.Script(Subscription(given));
  // The button takes the address from the account, so the client must have read the subscription
  // before the press.
  auto read = Await(client->fetchSubscription());
  ASSERT_TRUE(read && !*read);
  std::vector<std::string> notices, labels;
  state->setNoticeSink([&](const model::CommonMessage& m) { notices.push_back(m.text); });
  // Gives the button a controller of its own, built from the same dependencies as the test's.
  controller::UpdateNodesButton button(*state, *controller->deps().account, [this] {
    return std::make_unique<AppController>(*state, controller->deps());
  });
  // Records every label on the way, because a success shown only briefly would be gone by the end.
  button.onChanged = [&] { labels.push_back(button.look().label); };
  auto pressed = controller::testing::SpawnVoid(button.press());
  controller::testing::AnswerReads(control, [&] { return *pressed; },
                                   {{"validateConfig", "bad config"}});
  ASSERT_TRUE(*pressed);
  EXPECT_EQ(notices, (std::vector<std::string>{"更新配置中", "更新配置失败"}));
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "更新成功"), 0);
  EXPECT_EQ(button.look().label, "更新节点");
  // The sink refers to the local notices list, so it is removed before that list goes out of
  // scope.
  state->setNoticeSink(nullptr);
}

// The same server is reached twice, first as localhost, which is not a panel host, then by the
// panel's address. Only the second download may go through the client's interceptor.
TEST_F(HandOverTest, DownloadsOffPanelHostsGoAsTheyAre) {
  Profile own = model::newProfile(
      "http://localhost:" + std::to_string(oldPanel.Port()) + "/sub/x?token=t");
  testing::Captured captured;
  auto fetched = Spawn(controller::fetchProfile(controller->profileContext(), own));
  controller::testing::AnswerReads(control, [&] { return fetched->has_value(); });
  ASSERT_TRUE(fetched->has_value() && **fetched) << (**fetched).error().Message();
  EXPECT_EQ(captured.Count("最终请求"), 0u);
  // The panel's own host gets the interceptor.
  own.url = given;
  fetched = Spawn(controller::fetchProfile(controller->profileContext(), own));
  controller::testing::AnswerReads(control, [&] { return fetched->has_value(); });
  EXPECT_EQ(captured.Count("最终请求 URL: "), 1u);
  auto raw = oldPanel.Raw("sub/x");
  // The requests are in order of arrival, so the first is the one by localhost and the second the
  // one by the panel's address.
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_TRUE(testing::HeaderValues(raw[0], "Referer").empty());
  EXPECT_EQ(testing::HeaderValues(raw[1], "Referer"),
            std::vector<std::string>{newPanel.Origin()});
}

// Goes through a real TLS server in front of the fake panel: the connection is made to the custom
// domain localhost, while the address, the Host header and the TLS server name all say panel.test.
TEST_F(HandOverTest, ThroughTheCustomDomainTheDownloadReachesNginxAsPanelTest) {
  veyra::testing::Nginx nginx;
  const std::uint16_t port = veyra::testing::FreePort();
  QSslConfiguration saved;
  std::string why;
  if (!StartPanelTls(nginx, newPanel.Origin(), {{port, "panel"}}, saved, why))
    PEER_UNAVAILABLE(why);
  names["localhost"] = "127.0.0.1";
  client->setBootstrapConfig(testing::CustomDomainConfig(port, "localhost"));
  auto out = Spawn(account->applySubscribeUrl(*controller, given));
  controller::testing::AnswerReads(control, [&] { return out->has_value(); });
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would pass
  // the changed TLS defaults on to later tests.
  QSslConfiguration::setDefaultConfiguration(saved);
  ASSERT_TRUE(out->has_value());
  ASSERT_TRUE(**out) << (*out)->error().Message();
  ASSERT_EQ(Profiles().size(), 1u);
  EXPECT_EQ(Profiles().front().url, "https://panel.test:" + std::to_string(port) + "/sub/x?token=t");
  auto raw = newPanel.Raw("sub/x");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(testing::HeaderValues(raw[0], "X-Seen-Host"), std::vector<std::string>{"panel.test"});
  EXPECT_EQ(testing::HeaderValues(raw[0], "X-Seen-Sni"), std::vector<std::string>{"panel.test"});
}

}  // namespace
}  // namespace veyra::app::account
