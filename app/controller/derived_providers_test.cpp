/*
 * Each test sets source providers on a fixture state, then checks the derived value or the calls
 * that a recording service received. The holders subscribe when constructed, so the place where a
 * test builds one decides which changes it sees. Settings are read into a local copy, edited and
 * set back whole, and the same copy is reused, so earlier edits stay in force in later steps.
 * Debounced work runs only when the fixture's clock is advanced.
 */
#include "app/controller/derived_providers.h"

#include <gtest/gtest.h>

#include "app/controller/testing/recording_controller.h"
#include "app/controller/testing/recording_system_proxy.h"

namespace veyra::app::controller {
namespace {

using model::PageLabel;

using testing::RecordingSystemProxy;

// A QCoro task starts eagerly and nothing here suspends, so the value is recorded before the call
// returns.
class RecordingLaunch final : public LaunchAtLogin {
 public:
  QCoro::Task<> setLaunchAtLogin(bool enable) override {
    calls.push_back(enable);
    co_return;
  }
  std::vector<bool> calls;
};

model::NavigationItem Item(PageLabel label) {
  model::NavigationItem i;
  i.label = label;
  return i;
}

// Member order matters: the state comes first, then the base providers built on it, then the
// derived ones built on both. Destruction runs the other way, so no provider outlives what it
// reads.
struct Derivations : ::testing::Test {
  testing::StateFixture f;
  model::StateProviders& p = f.state.providers();
  ListenerProviders base{f.state};
  std::vector<model::NavigationItem> shown{Item(PageLabel::dashboard), Item(PageLabel::proxies)};
  DerivedProviders derived{f.state, base, [this] { return shown; }};

  void AddProfile(const std::string& id, std::optional<std::string> label,
                  model::OrderedMap<std::string> selected = {}) {
    model::Profile profile;
    profile.id = id;
    profile.label = std::move(label);
    profile.selectedMap = std::move(selected);
    // `auto` takes a copy, so the stored list stays unchanged until Set replaces it.
    auto list = p.profilesProvider.Read();
    list.push_back(profile);
    p.profilesProvider.Set(list);
  }
};

TEST_F(Derivations, CurrentProfileSelectionAndCoreStateName) {
  model::OrderedMap<std::string> chosen;
  chosen.Set("GLOBAL", "HK");
  AddProfile("a", std::nullopt, chosen);
  AddProfile("b", "Work");
  // An id that matches no profile gives empty results, not an error.
  p.currentProfileIdProvider.Set("missing");
  EXPECT_FALSE(base.currentProfileProvider.Read());
  EXPECT_TRUE(derived.selectedMapProvider.Read() == model::OrderedMap<std::string>{});
  EXPECT_EQ(base.coreStateProvider.Read().currentProfileName, "");

  p.currentProfileIdProvider.Set("a");
  EXPECT_TRUE(derived.selectedMapProvider.Read() == chosen);
  EXPECT_EQ(base.coreStateProvider.Read().currentProfileName, "a");  // no label: the id
  EXPECT_TRUE(derived.trayStateProvider.Read().selectedMap == chosen);
  p.currentProfileIdProvider.Set("b");
  EXPECT_EQ(base.coreStateProvider.Read().currentProfileName, "Work");
}

TEST_F(Derivations, SystemProxyFollowsRunStatePortAndSettingOnly) {
  RecordingSystemProxy service;
  SystemProxyHolder holder(derived.proxyStateProvider, &service);
  EXPECT_EQ(service.calls, std::vector<std::string>{"remove"});  // at registration, stopped

  auto network = p.networkSettingProvider.Read();
  network.routeMode = model::RouteMode::config;
  p.networkSettingProvider.Set(network);
  EXPECT_EQ(service.calls.size(), 1u);  // the route mode alone: no call

  // Having a run time at all means running, so 0 already switches the proxy on. The tick to 1000
  // leaves the derived state equal, which is why just one "set" is recorded.
  p.runTimeProvider.Set(0);
  p.runTimeProvider.Set(1000);  // a tick changes nothing for it
  // The recorded text carries the size of the bypass list, so the expectation takes it from the
  // settings.
  const std::string bypass = std::to_string(network.bypassDomain.size());
  EXPECT_EQ(service.calls, (std::vector<std::string>{"remove", "set 7890 " + bypass}));

  auto vorne = p.patchVorneConfigProvider.Read();
  vorne.mixedPort = 7899;
  p.patchVorneConfigProvider.Set(vorne);
  EXPECT_EQ(service.calls.back(), "set 7899 " + bypass);

  network.systemProxy = false;
  p.networkSettingProvider.Set(network);
  EXPECT_EQ(service.calls.back(), "remove");
  // The four calls are remove, set 7890, set 7899, remove.
  EXPECT_EQ(service.calls.size(), 4u);

  SystemProxyHolder none(derived.proxyStateProvider, nullptr);  // no service: nothing happens
}

TEST_F(Derivations, TrayRebuildsOnChangeOnlyAndLaunchAtLoginIsDebounced) {
  int rebuilds = 0;
  TrayHolder tray(derived.trayStateProvider, [&] { ++rebuilds; });
  EXPECT_EQ(rebuilds, 0);
  auto settings = p.appSettingProvider.Read();
  settings.locale = "zh_CN";
  p.appSettingProvider.Set(settings);
  EXPECT_EQ(rebuilds, 1);
  // The test URL is no part of the tray state, so the count stays at 1.
  settings.testUrl = "http://other";
  p.appSettingProvider.Set(settings);
  EXPECT_EQ(rebuilds, 1);

  RecordingLaunch launch;
  AutoLaunchHolder holder(f.state, &launch);
  settings.autoLaunch = true;
  p.appSettingProvider.Set(settings);
  EXPECT_EQ(rebuilds, 2);  // the tray shows it too
  // 599 + 1 ms checks both sides of the 600 ms debounce.
  f.clock.Advance(Millis(599));
  EXPECT_TRUE(launch.calls.empty());
  f.clock.Advance(Millis(1));
  EXPECT_EQ(launch.calls, std::vector<bool>{true});
  // The auto-launch value is unchanged, so nothing is scheduled; 1000 ms is long enough to show a
  // stray call.
  settings.locale = "en";
  p.appSettingProvider.Set(settings);
  f.clock.Advance(Millis(1000));
  EXPECT_EQ(launch.calls.size(), 1u);
}

TEST_F(Derivations, PageCurrentWithTheLogsDecisionAndTheHomeState) {
  auto logsFromTools = [](PageLabel current, model::ViewMode mode) {
    return current == PageLabel::tools && mode == model::ViewMode::mobile;
  };
  p.viewWidthProvider.Set(500);
  p.currentPageLabelProvider.Set(PageLabel::tools);
  EXPECT_TRUE(derived.isCurrentPageProvider(PageLabel::logs, logsFromTools).Read());
  EXPECT_FALSE(derived.isCurrentPageProvider(PageLabel::logs).Read());
  // Equal addresses prove that callers without a decision share one provider per label.
  EXPECT_EQ(&derived.isCurrentPageProvider(PageLabel::logs),
            &derived.isCurrentPageProvider(PageLabel::logs));

  // The page is still tools, so only the width turns the decision's answer to false.
  p.viewWidthProvider.Set(1200);
  EXPECT_FALSE(derived.isCurrentPageProvider(PageLabel::logs, logsFromTools).Read());
  p.currentPageLabelProvider.Set(PageLabel::logs);
  EXPECT_TRUE(derived.isCurrentPageProvider(PageLabel::logs).Read());

  EXPECT_EQ(viewModeOf(600), model::ViewMode::mobile);
  EXPECT_EQ(viewModeOf(840), model::ViewMode::laptop);
  EXPECT_EQ(viewModeOf(841), model::ViewMode::desktop);

  const auto& home = derived.homeStateProvider.Read();
  EXPECT_EQ(home.pageLabel, PageLabel::logs);
  EXPECT_EQ(home.viewMode, model::ViewMode::desktop);
  EXPECT_EQ(home.navigationItems.size(), 2u);
  EXPECT_EQ(currentNavigationIndex(home), 0u);  // not among the shown items: the first
  p.currentPageLabelProvider.Set(PageLabel::proxies);
  EXPECT_EQ(currentNavigationIndex(derived.homeStateProvider.Read()), 1u);
}

}  // namespace
}  // namespace veyra::app::controller
