/*
 * Runs the proxies controller against the real app state, a fake engine and a manual clock. The
 * fixture builds the controller on the providers of the listener, the navigation and the derived
 * set. Serve plays the engine: it logs and answers ordinary requests but holds delay tests until
 * AnswerTests replies to them. The tests tap, record tabs or start delay tests, move the clock
 * past the debounce, and then compare the logged requests with the stored state.
 */
#include "app/controller/proxies_controller.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/controller/core_message_listener.h"
#include "app/controller/derived_providers.h"
#include "app/controller/link_test_fixture.h"
#include "app/controller/navigation.h"
#include "app/controller/testing/group_records.h"
#include "app/controller/testing/recording_dialogs.h"

namespace veyra::app::controller {
namespace {

using model::GroupType;
using testing::TestGroup;

// The page's controller over the app's state, the engine link to the fake engine and a manual
// clock.
class Proxies : public StateLinkTest {
 protected:
  // The order matters: each object takes references or pointers to the ones built before it, and
  // the controller comes last because its dependencies point into the navigation, the listener and
  // the derived providers.
  void SetUp() override {
    LinkTest::SetUp();
    StartState(1000, 12);
    ControllerDeps deps;
    deps.core = core.get();
    deps.dialogs = &dialogs;
    // Points at a temporary directory that is removed together with the fixture.
    deps.profiles.home = dir.path().toStdString();
    app = std::make_unique<AppController>(*state, std::move(deps));
    state->setAppController(app.get());
    state->setNoticeSink([this](const model::CommonMessage& m) { notices.push_back(m.text); });
    navigation = std::make_unique<Navigation>(*state);
    listener = std::make_unique<CoreMessageListener>(*state, dispatcher, ListenerEngine::Of(*core));
    derived = std::make_unique<DerivedProviders>(*state, listener->derived(), nullptr);
    ProxiesDeps p;
    p.state = state.get();
    p.currentProfile = &listener->derived().currentProfileProvider;
    p.selectedMap = &derived->selectedMapProvider;
    p.currentGroups = &navigation->currentGroupsStateProvider;
    p.app = app.get();
    // Goes through the real core, so a test shows up on the link as asyncTestDelay, where Serve
    // can hold it.
    p.testDelay = [this](std::string url, std::string name) {
      return core->asyncTestDelay(std::move(url), std::move(name));
    };
    p.setDelay = [this](const model::Delay& d) { listener->setDelay(d); };
    // Fixed heights make the card height expected in the last test reproducible.
    p.lineHeights = [] { return LineHeights{20, 16, 14}; };
    proxies = std::make_unique<ProxiesController>(std::move(p));
    // A current profile.
    model::Profile profile;
    profile.id = "p1";
    // Group names, unfolded groups and choices live in the current profile; without one the
    // controller's profile updates return early.
    state->providers().profilesProvider.Set({profile});
    state->providers().currentProfileIdProvider.Set("p1");
    // A condition that holds from the start makes Serve answer what is waiting and return once the
    // link is quiet.
    Serve([] { return true; });
  }
  // Takes things down in reverse, the controller first, since it holds pointers into the others.
  void TearDown() override {
    proxies.reset();
    derived.reset();
    listener.reset();
    navigation.reset();
    // The state keeps a plain pointer to the app controller, so it is cleared before that object
    // is destroyed.
    state->setAppController(nullptr);
    app.reset();
    state.reset();
    clock.Advance(CoreHandler::kConfigTimeout * 2);
    // The condition is never true, so this runs for its full 30 ms while the core still exists.
    testing::SpinUntil([] { return false; }, 30);
    core.reset();
    LinkTest::TearDown();
  }

  // Answers the engine's reads with their defaults until `done` holds and the link is quiet;
  // delay tests are held in `tests` for the test to answer.
  void Serve(const std::function<bool()>& done, int quietMs = 60) {
    // The bound keeps a condition that never comes true from hanging the test: 400 rounds of 20 ms
    // are about 8 seconds of silence. Serve then returns without failing, and the expectations
    // after it have to notice.
    for (int i = 0; i < 400; ++i) {
      // Until the condition holds, the wait is short so that it is checked often; afterwards the
      // longer quiet time has to pass without a request before Serve returns.
      auto read = control.TakeRead(done() ? quietMs : 20);
      if (!read) {
        if (done()) return;
        continue;
      }
      const auto& action = (*read)["action"];
      const std::string method = action["method"];
      if (method == "asyncTestDelay") {
        // A held test gets no reply and no entry in sent, so the request logs below contain other
        // methods only.
        tests.push_back(*read);
        maxOutstanding = std::max(maxOutstanding, tests.size());
        continue;
      }
      // Text data is kept as it is and other JSON is dumped, so the log has one string per
      // request.
      sent.push_back({method, action["data"].is_string() ? action["data"].get<std::string>()
                                                         : action["data"].dump()});
      control.Reply(*read, action["default-value"]);
    }
  }
  // Answers the held delay tests, `value` each.
  void AnswerTests(std::size_t count, std::int64_t value = 42) {
    for (std::size_t i = 0; i < count && !tests.empty(); ++i) {
      auto read = tests.front();
      // Removed before the reply, so tests holds just the requests that are still open. The oldest
      // is answered first.
      tests.erase(tests.begin());
      // The data is itself JSON inside a string, so it is parsed a second time; the reply is
      // packed the same way.
      auto data = Json::parse(read["action"]["data"].get<std::string>());
      tested.push_back(data["proxy-name"]);
      testedUrls.push_back(data["test-url"]);
      model::Delay d{data["proxy-name"], data["test-url"], value};
      control.Reply(read, d.toJson().dump());
    }
  }
  void SetGroups(std::vector<model::Group> groups) {
    state->providers().groupsProvider.Set(std::move(groups));
  }
  std::string Stored(const std::string& group) {
    const auto* p = model::currentProfileOf(state->config());
    const auto* v = p ? p->selectedMap.Find(group) : nullptr;
    // Tells a group without an entry from an unpinned one, whose entry is an empty string.
    return v ? *v : "<none>";
  }
  std::vector<std::string> ChangeProxies() {
    std::vector<std::string> out;
    for (const auto& [m, d] : sent) {
      if (m != "changeProxy") continue;
      auto j = Json::parse(d);
      // A choice reads "Sel=Z" and an unpinned group "Auto=", with nothing after the sign.
      out.push_back(j["group-name"].get<std::string>() + "=" + j["proxy-name"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& [m, d] : sent) out.push_back(m);
    return out;
  }

  QTemporaryDir dir;
  testing::RecordingDialogs dialogs;
  std::unique_ptr<AppController> app;
  std::unique_ptr<Navigation> navigation;
  std::unique_ptr<CoreMessageListener> listener;
  std::unique_ptr<DerivedProviders> derived;
  std::unique_ptr<ProxiesController> proxies;
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<Json> tests;
  std::size_t maxOutstanding = 0;
  // Filled side by side, so the same index in both belongs to the same answered test.
  std::vector<std::string> tested, testedUrls;
  std::vector<std::string> notices;
};

// Covers both halves of a tap: the choice is in the profile as soon as the call returns, and the
// engine hears of it once the debounce time has passed on the manual clock.
TEST_F(Proxies, TapsStoreAtOnceAndSendTheLastChoicePerGroup) {
  SetGroups({TestGroup("Auto", GroupType::URLTest, {"A", "B"}, "A"),
             TestGroup("Sel", GroupType::Selector, {"X", "Y", "Z"}),
             TestGroup("Other", GroupType::Selector, {"M", "N"}),
             TestGroup("LB", GroupType::LoadBalance, {"A"})});
  // The group uses A but is pinned to B, so the tap on B below meets the pin.
  app->updateCurrentSelectedMap("Auto", "B");

  // The pinned member of a URLTest group unpins; a Selector member is chosen by name.
  proxies->selectProxyOfCard("Auto", GroupType::URLTest, "B");
  EXPECT_EQ(Stored("Auto"), "");
  clock.Advance(Millis(600));
  Serve([&] { return Methods().size() >= 2; });
  EXPECT_EQ(ChangeProxies(), (std::vector<std::string>{"Auto="}));
  sent.clear();

  // Three taps in one group within 600 ms: each stored, one changeProxy with the last.
  std::vector<std::string> stored;
  for (const char* m : {"X", "Y", "Z"}) {
    proxies->selectProxyOfCard("Sel", GroupType::Selector, m);
    stored.push_back(Stored("Sel"));
    // The next tap comes 200 ms later, inside the 600 ms, and so replaces the waiting choice.
    clock.Advance(Millis(200));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"X", "Y", "Z"}));
  // Taps in two groups within 600 ms: each group's choice reaches the engine.
  proxies->selectProxyOfCard("Other", GroupType::Selector, "N");
  // Z was tapped 200 ms before N, so this one step lets both groups' choices fall due.
  clock.Advance(Millis(600));
  Serve([&] { return ChangeProxies().size() >= 2; });
  auto changes = ChangeProxies();
  // The order between two groups isn't part of what is tested, so it is evened out.
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"Other=N", "Sel=Z"}));

  // LoadBalance: the notice only.
  sent.clear();
  proxies->selectProxyOfCard("LB", GroupType::LoadBalance, "A");
  EXPECT_EQ(notices, (std::vector<std::string>{"The current proxy group cannot be selected."}));
  // No entry and nothing pending show that the call ended at the notice.
  EXPECT_EQ(Stored("LB"), "<none>");
  EXPECT_FALSE(state->debouncer().pending(model::DebounceTag::changeProxy, "LB"));
}

// Follows one selection through the engine: the change itself, the closing of connections that the
// setting asks for, then the group refresh, in that order.
TEST_F(Proxies, ASelectionClosesConnectionsThenRefreshesAndRechecksTheAddressOnce) {
  SetGroups({TestGroup("Sel", GroupType::Selector, {"X", "Y"})});
  auto settings = state->config().appSetting;
  settings.closeConnections = true;
  state->providers().appSettingProvider.Set(settings);
  Serve([] { return true; });
  sent.clear();
  // Taken before the tap, so that the rise can be checked as exactly one.
  const auto checks = state->providers().checkIpNumProvider.Read();
  proxies->selectProxyOfCard("Sel", GroupType::Selector, "Y");
  clock.Advance(Millis(600));
  Serve([&] { return Methods().size() >= 3; });
  auto methods = Methods();
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 3),
            (std::vector<std::string>{"changeProxy", "closeConnections", "getProxies"}));
  clock.Advance(Millis(600));
  EXPECT_EQ(state->providers().checkIpNumProvider.Read(), checks + 1);
}

// Shows that a batch has to finish completely before the next one starts, and that the sort number
// changes once for the whole run and not once per batch.
TEST_F(Proxies, GroupTestRunsInBatchesOfAHundredThenRaisesTheSortNumberOnce) {
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) names.push_back("n" + std::to_string(i));
  names.push_back("n0");  // listed twice, tested once
  SetGroups({TestGroup("Big", GroupType::Selector, names, {}, "http://group")});
  const auto before = state->providers().sortNumProvider.Read();
  int sortChanges = 0;
  // Counting the changes catches a number that is raised more than once on the way, which the
  // final value alone would not explain.
  const int h = state->providers().sortNumProvider.Listen([&](auto&, auto&) { ++sortChanges; });
  auto done =
      testing::Spawn([](ProxiesController* p, std::vector<model::Proxy> all) -> QCoro::Task<bool> {
        co_await p->testProxiesInBatches(std::move(all), "http://group");
        co_return true;
      }(proxies.get(), state->appState().groups[0].all));

  std::vector<std::size_t> batches;
  for (int round = 0; round < 3; ++round) {
    // The first two rounds need all 100 tests to arrive and the last one needs 50; the 150 ms of
    // quiet would let a surplus test show itself.
    Serve([&] { return tests.size() >= 50 && (tests.size() == 100 || round == 2); }, 150);
    batches.push_back(tests.size());
    // The next batch waits for the last answer of this one.
    AnswerTests(tests.size() - 1);
    Serve([] { return true; }, 100);
    // With 99 of 100 answered, the single open test proves that no test of the next batch was
    // started.
    EXPECT_EQ(tests.size(), 1u) << "round " << round;
    AnswerTests(1);
  }
  ASSERT_TRUE(testing::SpinUntil([&] { return done->has_value(); }, 5000));
  EXPECT_EQ(batches, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_LE(maxOutstanding, 100u);
  // Of the 251 listed members the second n0 was dropped.
  EXPECT_EQ(tested.size(), 250u);
  EXPECT_EQ(state->providers().sortNumProvider.Read(), before + 1);
  EXPECT_EQ(sortChanges, 1);
  state->providers().sortNumProvider.Unlisten(h);
  // The result is stored where the card reads it.
  EXPECT_EQ(testedUrls.front(), "http://group");
  EXPECT_EQ(proxies->getDelayProvider({"n7", "http://group"}).Read(), 42);
}

TEST_F(Proxies, CardTestShowsZeroWhileRunningAndSkipsAnEmptyLeaf) {
  SetGroups({TestGroup("Sel", GroupType::Selector, {"X", "LB"}),
             TestGroup("LB", GroupType::LoadBalance, {"X"}, {}, "http://lb")});
  // The reference is kept and read again later, so the one derived value is seen going from
  // nothing to 0 to 87.
  auto& delay = proxies->getDelayProvider({"X", std::nullopt});
  EXPECT_EQ(delay.Read(), std::nullopt);
  auto done = testing::Spawn([](ProxiesController* p) -> QCoro::Task<bool> {
    co_await p->testCardDelay("X", std::nullopt);
    co_return true;
  }(proxies.get()));
  // No engine traffic has been served yet: the 0 is stored before the coroutine first waits.
  EXPECT_EQ(delay.Read(), 0);
  Serve([&] { return !tests.empty(); });
  AnswerTests(1, 87);
  ASSERT_TRUE(testing::SpinUntil([&] { return done->has_value(); }, 5000));
  EXPECT_EQ(delay.Read(), 87);
  // Neither the card nor the call brings a URL, so the app's own test URL is used.
  EXPECT_EQ(testedUrls, (std::vector<std::string>{state->config().appSetting.testUrl}));
  // A LoadBalance member without now or pin: no delay, no test.
  EXPECT_EQ(proxies->getProxyCardState("LB").proxyName, "");
  EXPECT_EQ(proxies->getDelayProvider({"LB", std::nullopt}).Read(), std::nullopt);
  EXPECT_TRUE(testing::AwaitVoid(proxies->testCardDelay("LB", std::nullopt)));
  // Gives a test sent by mistake the time to arrive before the list is checked.
  Serve([] { return true; });
  EXPECT_TRUE(tests.empty());
  EXPECT_EQ(proxies->getProxyDescProvider({"LB", "LoadBalance"}).Read(), "LoadBalance(*)");
}

// The floating button reads the current tab's group in the groups shown when it is pressed.
TEST_F(Proxies, FloatingButtonTestsTheGroupShownNowAtTheRecordedIndex) {
  const auto sortBefore = state->providers().sortNumProvider.Read();
  // With no tab recorded the index is -1, so the run has no members, yet it still raises the sort
  // number.
  EXPECT_TRUE(testing::AwaitVoid(proxies->testCurrentTab()));  // no tab yet
  EXPECT_EQ(state->providers().sortNumProvider.Read(), sortBefore + 1);

  SetGroups(
      {TestGroup("A", GroupType::Selector, {"a1"}), TestGroup("B", GroupType::Selector, {"b1"})});
  proxies->recordCurrentTab(1);
  proxies->recordCurrentTab(5);  // past the list: ignored
  proxies->recordCurrentTab(-1);
  EXPECT_EQ(proxies->currentTab(), 1);
  // The tab index is kept at once, but the group name is written to the profile only after this
  // frame.
  state->renderPause().frameDrawn();
  EXPECT_EQ(model::currentProfileOf(state->config())->currentGroupName, "B");

  // Another profile's groups, as many: the index stays, the members are the new group's.
  SetGroups({TestGroup("C", GroupType::Selector, {"c1"}),
             TestGroup("D", GroupType::Selector, {"d1", "d2"})});
  auto done = testing::Spawn([](ProxiesController* p) -> QCoro::Task<bool> {
    co_await p->testCurrentTab();
    co_return true;
  }(proxies.get()));
  Serve([&] { return tests.size() >= 2; });
  AnswerTests(2);
  ASSERT_TRUE(testing::SpinUntil([&] { return done->has_value(); }, 5000));
  // Index 1 now means D, so both of its members are tested and B's member is not.
  EXPECT_EQ(tested, (std::vector<std::string>{"d1", "d2"}));

  // No groups: nothing tested.
  SetGroups({});
  // Index 1 lies past the empty list, which ends in the same empty run as having no tab.
  EXPECT_TRUE(testing::AwaitVoid(proxies->testCurrentTab()));
  Serve([] { return true; });
  EXPECT_TRUE(tests.empty());
}

TEST_F(Proxies, SelectorStatesAndProfileFields) {
  SetGroups({TestGroup("A", GroupType::URLTest, {"a1", "a2"}, "a1", "http://a"),
             TestGroup("B", GroupType::Selector, {"b1"}),
             TestGroup("GLOBAL", GroupType::Selector, {"A"})});
  // GLOBAL is set above but isn't among the shown names.
  EXPECT_EQ(proxies->groupNamesStateProvider.Read().groupNames,
            (std::vector<std::string>{"A", "B"}));
  const auto s = proxies->proxyGroupSelectorStateProvider("A").Read();
  EXPECT_EQ(s.groupType, GroupType::URLTest);
  EXPECT_EQ(s.testUrl, "http://a");
  EXPECT_EQ(s.proxies.size(), 2u);
  EXPECT_EQ(s.columns, 4);  // 1000 wide, standard
  // A group that isn't there gives the default state instead of failing.
  const auto gone = proxies->proxyGroupSelectorStateProvider("Gone").Read();
  EXPECT_EQ(gone.groupType, GroupType::Selector);
  EXPECT_TRUE(gone.proxies.empty());
  EXPECT_EQ(proxies->getSelectedProxyName("A"), "a1");
  EXPECT_EQ(proxies->getSelectedProxyName("Gone"), std::nullopt);

  int selectorChanges = 0;
  const int h =
      proxies->proxiesSelectorStateProvider.Listen([&](auto&, auto&) { ++selectorChanges; });
  proxies->updateCurrentGroupName("B");
  proxies->updateCurrentGroupName("B");
  // The second call finds the name already stored and returns before writing, so there is one
  // change.
  EXPECT_EQ(selectorChanges, 1);
  EXPECT_EQ(proxies->proxiesSelectorStateProvider.Read().currentGroupName, "B");
  // The listener refers to a local counter, so it is removed before the test ends.
  proxies->proxiesSelectorStateProvider.Unlisten(h);
  proxies->updateCurrentUnfoldSet(model::OrderedSet<std::string>{"A"});
  EXPECT_EQ(proxies->unfoldSetProvider.Read(), model::OrderedSet<std::string>{"A"});

  auto style = state->config().proxiesStyle;
  style.sortType = model::ProxiesSortType::delay;
  state->providers().proxiesStyleSettingProvider.Set(style);
  listener->setDelay({"a2", "http://a", 10});
  // The group lists a1 first, but its test failed with -1, so a2 with 10 has to come out in front.
  listener->setDelay({"a1", "http://a", -1});
  const auto sorted = proxies->sortProxies(s.proxies, s.testUrl);
  EXPECT_EQ(sorted.front().name, "a2");
  EXPECT_EQ(proxies->proxyCardHeight(model::ProxyCardType::expand), 104);
}

}  // namespace
}  // namespace veyra::app::controller
