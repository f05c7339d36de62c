/*
 * Drives Navigation through the fixture's providers and checks the derived lists, the page moves
 * and the route stack. Most tests walk a table of rows, setting the inputs and comparing the
 * outcome. Time passes only through the fixture's clock and frames through frameDrawn, so delayed
 * work runs at a point the test chooses. Two small fakes stand in for the page view and the root
 * navigator.
 */
#include "app/controller/navigation.h"

#include <gtest/gtest.h>

#include "app/controller/testing/recording_controller.h"

namespace veyra::app::controller {
namespace {

using model::PageLabel;

// Writes down each move as text, such as "animate 1 300" for index 1 over 300 ms, so a test can
// compare target, kind and duration in one string.
class RecordingPages final : public HomePageController {
 public:
  void jumpToPage(std::size_t index) override { moves.push_back("jump " + std::to_string(index)); }
  void animateToPage(std::size_t index, Millis d) override {
    moves.push_back("animate " + std::to_string(index) + " " + std::to_string(d.count()));
  }
  std::vector<std::string> moves;
};

// nav keeps a reference to f.state, so f has to be declared first: members are destroyed in
// reverse order and nav must go before it.
struct Nav : ::testing::Test {
  testing::StateFixture f;
  model::StateProviders& p = f.state.providers();
  Navigation nav{f.state};

  void SetWidth(double w) { p.viewWidthProvider.Set(w); }
  void SetOpenLogs(bool on) {
    // The whole record is read, changed and set back, which leaves the other settings as they
    // were.
    auto s = p.appSettingProvider.Read();
    s.openLogs = on;
    p.appSettingProvider.Set(s);
  }
  std::vector<PageLabel> Shown() {
    std::vector<PageLabel> labels;
    for (const auto& i : nav.currentNavigationsStateProvider.Read().value) labels.push_back(i.label);
    return labels;
  }
};

TEST_F(Nav, ShownItemsByWidthAndOpenLogs) {
  using enum PageLabel;
  struct Row {
    double width;
    bool openLogs;
    std::vector<PageLabel> shown;
  } rows[] = {
      {600, true, {dashboard, proxies, userPanel}},
      {600.5, true, {dashboard, proxies, logs, userPanel}},
      {840, true, {dashboard, proxies, logs, userPanel}},
      {840.5, true, {dashboard, proxies, logs, userPanel}},
      {300, false, {dashboard, proxies, userPanel}},
      {600.5, false, {dashboard, proxies, userPanel}},
      {1200, false, {dashboard, proxies, userPanel}},
  };
  // 600 and 600.5 sit on either side of the desktop limit, so with openLogs only the second shows
  // logs. Crossing 840 changes nothing in this list. Without openLogs the logs item has no modes
  // and stays away even at 1200.
  for (const auto& r : rows) {
    SetWidth(r.width);
    SetOpenLogs(r.openLogs);
    EXPECT_EQ(Shown(), r.shown) << r.width << " openLogs " << r.openLogs;
  }
  // The tools page and profiles are never offered.
  for (const auto& i : nav.navigationsStateProvider.Read().value)
    if (i.label == tools) EXPECT_TRUE(i.modes.empty());
}

TEST_F(Nav, MoreToolsOfferTheLogsPageOnlyAtMobileWidthWithOpenLogs) {
  struct Row {
    double width;
    bool openLogs;
    std::vector<PageLabel> more;
  } rows[] = {
      {420, true, {PageLabel::logs}}, {600, true, {PageLabel::logs}}, {600.5, true, {}},
      {1000, true, {}},  {420, false, {}},  {1000, false, {}},
  };
  // At 600.5 the logs item moves into the navigation itself, so the More list becomes empty at the
  // same width where the shown list gains it.
  for (const auto& r : rows) {
    SetWidth(r.width);
    SetOpenLogs(r.openLogs);
    std::vector<PageLabel> more;
    for (const auto& i : nav.moreToolsSelectorStateProvider.Read().navigationItems)
      more.push_back(i.label);
    EXPECT_EQ(more, r.more) << r.width << " openLogs " << r.openLogs;
  }
  // An item with `more` and no `desktop` is offered at every width.
  model::NavigationItem moreOnly;
  // Without desktop among its modes the item passes before the width is considered, hence the
  // check at a wide 1200.
  moreOnly.modes = {model::NavigationItemMode::more};
  EXPECT_EQ(moreToolsItems({moreOnly}, 1200).size(), 1u);
}

TEST_F(Nav, ShownGroupsByMode) {
  auto group = [](std::string name, std::optional<bool> hidden) {
    model::Group g;
    g.name = std::move(name);
    g.hidden = hidden;
    return g;
  };
  // NoFlag leaves hidden unset, which rule mode treats as not shown, while global mode returns the
  // list whole and in its order.
  p.groupsProvider.Set({group("GLOBAL", false), group("Auto", false), group("Hidden", true),
                        group("NoFlag", std::nullopt), group("Pick", false)});
  struct Row {
    model::Mode mode;
    std::vector<std::string> names;
  } rows[] = {
      {model::Mode::rule, {"Auto", "Pick"}},
      {model::Mode::global, {"GLOBAL", "Auto", "Hidden", "NoFlag", "Pick"}},
      {model::Mode::direct, {}},
  };
  for (const auto& r : rows) {
    auto c = p.patchVorneConfigProvider.Read();
    c.mode = r.mode;
    p.patchVorneConfigProvider.Set(c);
    std::vector<std::string> names;
    for (const auto& g : nav.currentGroupsStateProvider.Read().value) names.push_back(g.name);
    EXPECT_EQ(names, r.names) << model::ToString(r.mode);
  }
}

TEST_F(Nav, PageSwitchJumpsOrAnimates) {
  struct Row {
    double width;
    bool animateSetting;
    bool animate;
    std::string move;
  } rows[] = {
      {1000, true, false, "jump 1"},      // desktop: jumps even with isAnimateToPage
      {400, true, false, "animate 1 300"},  // mobile with isAnimateToPage
      {400, false, false, "jump 1"},
      {1000, false, true, "animate 1 300"},  // asked for
  };
  RecordingPages pages;
  nav.setHomePageController(&pages);
  for (const auto& r : rows) {
    SetWidth(r.width);
    auto s = p.appSettingProvider.Read();
    s.isAnimateToPage = r.animateSetting;
    p.appSettingProvider.Set(s);
    pages.moves.clear();
    f.clock.Advance(Millis(1000));  // a width change's follow-up is done
    // Clears again because the clock step may have run a follow-up move; what is left afterwards
    // comes from toPage alone.
    pages.moves.clear();
    // The row before left the label at proxies, so without this reset the label check below would
    // pass even if toPage did nothing.
    p.currentPageLabelProvider.Set(PageLabel::dashboard);
    nav.toPage(1, r.animate);
    EXPECT_EQ(pages.moves, std::vector<std::string>{r.move}) << r.width;
    EXPECT_EQ(p.currentPageLabelProvider.Read(), PageLabel::proxies);
  }
  // Past the end: nothing, not even the label.
  pages.moves.clear();
  nav.toPage(7);
  EXPECT_TRUE(pages.moves.empty());
  EXPECT_EQ(p.currentPageLabelProvider.Read(), PageLabel::proxies);
  // No item carries profiles.
  nav.toProfiles();
  EXPECT_TRUE(pages.moves.empty());
  // pages is local and dies before the fixture's nav, so the pointer is taken back first.
  nav.setHomePageController(nullptr);
}

TEST_F(Nav, WithoutPageControllerOnlyTheLabelChanges) {
  nav.toPage(2);
  EXPECT_EQ(p.currentPageLabelProvider.Read(), PageLabel::userPanel);  // width 1000, no logs
}

TEST_F(Nav, OpenLogsFlipMovesTheUserPanel200msLaterAnimated) {
  RecordingPages pages;
  SetWidth(1000);
  SetOpenLogs(true);
  // The listener starts a timer only while a controller is set, so the width and openLogs changes
  // above leave no move pending.
  nav.setHomePageController(&pages);
  nav.toPage(3);
  ASSERT_EQ(p.currentPageLabelProvider.Read(), PageLabel::userPanel);
  pages.moves.clear();
  // The shown list shrinks from four items to three, which takes userPanel from index 3 to 2. The
  // steps of 199 and 1 ms pin the delay to exactly 200 ms.
  SetOpenLogs(false);
  f.clock.Advance(Millis(199));
  EXPECT_TRUE(pages.moves.empty());
  f.clock.Advance(Millis(1));
  EXPECT_EQ(pages.moves, std::vector<std::string>{"animate 2 300"});
  SetOpenLogs(true);
  f.clock.Advance(Millis(200));
  EXPECT_EQ(pages.moves.back(), "animate 3 300");
  nav.setHomePageController(nullptr);
}

TEST_F(Nav, CurrentLabelNotShownGivesTheFirstIndex) {
  SetWidth(400);
  // logs is not among the three items at this width, so the 0 here is the fallback and not a
  // match; userPanel below is a real match at 2.
  EXPECT_EQ(pageIndexOf(nav.currentNavigationsStateProvider.Read().value, PageLabel::logs), 0u);
  EXPECT_EQ(pageIndexOf(nav.currentNavigationsStateProvider.Read().value, PageLabel::userPanel),
            2u);
}

// Index 0 is the bottom of the stack, as pushRoute expects. The slot returned by push is left
// unfilled, since the test checks only that one comes back.
class VectorNavigator final : public RouteNavigator {
 public:
  std::size_t depth() const override { return routes.size(); }
  std::string routeAt(std::size_t i) const override { return routes[i]; }
  void removeAt(std::size_t i) override { routes.erase(routes.begin() + static_cast<long>(i)); }
  std::shared_ptr<OneShot<QVariant>> push(std::string route) override {
    routes.push_back(std::move(route));
    return std::make_shared<OneShot<QVariant>>();
  }
  std::vector<std::string> routes;
};

TEST_F(Nav, PushRouteRemovesBelowUntilOneIsKept) {
  struct Row {
    std::vector<std::string> before;
    std::string keep;  // "" keeps none
    std::vector<std::string> after;
  } rows[] = {
      {{"login", "logs"}, "", {"home"}},
      {{"a", "b", "c"}, "a", {"a", "home"}},
      {{"a", "b", "c"}, "c", {"a", "b", "c", "home"}},
      {{}, "", {"home"}},
  };
  // In the row that keeps c, the first route looked at is accepted and nothing is removed. In the
  // row with no routes before, the push makes the depth 1 and the loop does not run.
  for (const auto& r : rows) {
    VectorNavigator n;
    n.routes = r.before;
    auto done = pushRoute(n, "home", [&](const std::string& route) { return route == r.keep; });
    EXPECT_EQ(n.routes, r.after);
    EXPECT_TRUE(done);
  }
}

TEST_F(Nav, WidthAndSchemesWaitForTheFrame) {
  nav.updateViewWidth(777);
  model::ColorSchemes schemes;
  schemes.darkColorScheme = 0xFF00FF00;
  nav.updateSystemColorSchemes(schemes);
  // Neither update has reached its provider yet: the width is still the fixture's 1000 and the
  // dark scheme is unset. The single frameDrawn below lets both through.
  EXPECT_EQ(p.viewWidthProvider.Read(), 1000);
  EXPECT_FALSE(p.appSchemesProvider.Read().darkColorScheme);
  f.state.renderPause().frameDrawn();
  EXPECT_EQ(p.viewWidthProvider.Read(), 777);
  EXPECT_EQ(p.appSchemesProvider.Read().darkColorScheme, 0xFF00FF00);
}

}  // namespace
}  // namespace veyra::app::controller
