/*
 * Tests the page model as its views use it, with a real GlobalState and Navigation and a clock
 * moved by hand. The tests edit the grid, change the stored list from outside and advance the
 * clock to reach delayed saves and removals. Others replace the hooks to see what the page asks of
 * the app, or leave them empty to reach its own fallback. The last test checks the geometry
 * helpers with small layouts whose numbers can be worked out by hand.
 */
#include "app/screens/dashboard_page.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/controller/app_providers.h"
#include "app/controller/clock.h"

namespace veyra::app::screens {
namespace {

using controller::Millis;
using W = model::DashboardWidget;

// state keeps time by clock and so is declared after it. navigation is made in the constructor
// body, once config and app state are set. The setRunning hook records its calls in running.
struct DashboardPageTest : testing::Test {
  DashboardPageTest() {
    state.setConfig(model::Config{});
    state.setAppState(model::InitialAppState(800, 14));
    hooks.setRunning = [this](bool isStart) { running.push_back(isStart); };
    navigation = std::make_unique<controller::Navigation>(state);
  }
  static QStringList Views(const QVariantList& tiles) {
    QStringList out;
    for (const QVariant& t : tiles) out << t.toMap().value("view").toString();
    return out;
  }
  std::vector<W> Stored() { return state.providers().appSettingProvider.Read().dashboardWidgets; }
  void Store(std::vector<W> widgets) {
    // The callback gets a copy of the settings and returns it with just the card list replaced, so
    // the other fields keep their values.
    controller::updateProviderState(state.providers().appSettingProvider, [&](auto s) {
      s.dashboardWidgets = widgets;
      return s;
    });
  }

  controller::ManualClock clock;
  controller::GlobalState state{clock, []() -> QCoro::Task<bool> { co_return true; }};
  std::unique_ptr<controller::Navigation> navigation;
  AppRootHooks hooks;
  std::vector<bool> running;
};

// The views' side of the grid: tiles out, add by index, the save when edit mode ends, and a
// stored list changed elsewhere taken only outside edit mode.
TEST_F(DashboardPageTest, TheGridFollowsTheStoredListAndSavesWhenEditModeEnds) {
  DashboardPageModel page(state, *navigation, hooks);
  EXPECT_EQ(Views(page.tiles()).size(), 7);
  // For a width of 800, 800 / 350 rounds up to 3, and 3 * 4 = 12.
  EXPECT_EQ(page.columns(), 12);
  const QVariantMap speed = page.tiles().front().toMap();
  EXPECT_EQ(speed.value("view").toString(), "NetworkSpeedCard");
  EXPECT_EQ(speed.value("crossAxisCellCount").toInt(), 8);
  EXPECT_TRUE(speed.value("mainAxisCellCount").isNull());

  auto& grid = page.gridState();
  grid.setEditing(true);
  EXPECT_EQ(Views(page.addable()), QStringList{"MemoryInfoCard"});
  QSignalSpy tilesChanged(&page, &DashboardPageModel::tilesChanged);
  page.add(3);  // no such addable card
  page.add(0);
  // Only add(0) counts: the add sheet holds a single card, so index 3 is ignored without a signal.
  EXPECT_EQ(tilesChanged.count(), 1);
  EXPECT_EQ(Views(page.tiles()).back(), "MemoryInfoCard");
  EXPECT_TRUE(page.addable().isEmpty());
  EXPECT_FALSE(grid.showAdd());

  Store({W::tunButton});  // changed elsewhere while editing: the grid keeps its items
  EXPECT_EQ(Views(page.tiles()).size(), 8);
  grid.setEditing(false);
  // The save comes 300 ms after edit mode ends. At 299 ms the list stored from outside is still
  // there; one millisecond later the grid's eight items replace it, so the edit wins.
  clock.Advance(Millis(299));
  EXPECT_EQ(Stored(), std::vector<W>{W::tunButton});
  clock.Advance(Millis(1));
  EXPECT_EQ(Stored().size(), 8);
  EXPECT_EQ(Stored().back(), W::memoryInfo);

  // Edit mode is over, so this change reaches the grid without any clock advance.
  Store({W::tunButton, W::intranetIp});
  EXPECT_EQ(Views(page.tiles()), (QStringList{"TunCard", "IntranetIpCard"}));
}

TEST_F(DashboardPageTest, RemoveAndDragTakeTheViewsMeasures) {
  Store({W::tunButton, W::systemProxyButton, W::intranetIp});
  DashboardPageModel page(state, *navigation, hooks);
  const QVariantList rects{
      QVariantMap{{"x", 0}, {"y", 0}, {"width", 384}, {"height", 84}},
      QVariantMap{{"x", 400}, {"y", 0}, {"width", 384}, {"height", 84}},
      QVariantMap{{"x", 0}, {"y", 100}, {"width", 384}, {"height", 84}}};
  page.gridState().setEditing(true);
  page.remove(0, rects, 784, 184);
  // The other two glide into the gap: the second to the first place, the third beside it.
  ASSERT_EQ(page.shifts().size(), 3);
  // A shift is the new place minus the old one: (0, 0) - (400, 0) = (-400, 0) for the second card,
  // and (400, 0) - (0, 100) = (400, -100) for the third.
  EXPECT_EQ(page.shifts()[1].toPointF(), QPointF(-400, 0));
  EXPECT_EQ(page.shifts()[2].toPointF(), QPointF(400, -100));
  // The removed card stays among the items until the glide's 300 ms are over, which is why there
  // were still three shifts above.
  clock.Advance(Millis(300));
  EXPECT_EQ(Views(page.tiles()), (QStringList{"SystemProxyCard", "IntranetIpCard"}));

  // The two cards left now fill the first two places, so the first two rectangles describe them
  // and the grid is one row, 84 high. The dragged card's home is its own offset, (400, 0).
  page.dragStart(1, rects.mid(0, 2), 784, 84);
  EXPECT_EQ(page.gridState().draggedIndex(), 1);
  EXPECT_EQ(page.homeOffset(), QPointF(400, 0));
}

TEST_F(DashboardPageTest, StartButtonAndCurrentPageGoThroughTheHooks) {
  // Both flags are declared before page, so they outlive it.
  controller::Derived<bool> current([] { return false; });
  bool isCurrent = false;
  controller::Derived<bool> flag([&] { return isCurrent; });
  hooks.isCurrentPage = [&](model::PageLabel label) {
    return label == model::PageLabel::dashboard ? &flag : &current;
  };
  auto& p = state.providers();
  // Initialisation and a profile are in place before the page exists, so the missing groups are
  // the only thing hiding the button.
  p.initProvider.Set(true);
  p.profilesProvider.Set({model::Profile{}});
  DashboardPageModel page(state, *navigation, hooks);
  auto& button = page.startButtonModel();
  EXPECT_FALSE(button.shown());  // no groups
  model::Group group;
  group.name = "Proxy";
  group.hidden = false;
  // The page hears of this through navigation's currentGroupsStateProvider, not from the groups
  // provider directly.
  p.groupsProvider.Set({group});
  EXPECT_TRUE(button.shown());
  button.press();
  EXPECT_EQ(running, std::vector<bool>{true});

  QSignalSpy became(&page, &DashboardPageModel::becameCurrent);
  page.viewReady();
  EXPECT_EQ(became.count(), 0);
  // Both flags read false, so the missing signal cannot tell them apart; the listener on flag
  // shows that the page asked for the dashboard's one.
  EXPECT_EQ(flag.listenerCount(), 1);
}

TEST_F(DashboardPageTest, WithoutDerivedProvidersTheCurrentLabelDecides) {
  // isCurrentPage is left empty, so the page derives its own flag. Starting on another page makes
  // the later switch to the dashboard a real change.
  state.providers().currentPageLabelProvider.Set(model::PageLabel::proxies);
  DashboardPageModel page(state, *navigation, hooks);
  QSignalSpy became(&page, &DashboardPageModel::becameCurrent);
  page.viewReady();
  EXPECT_EQ(became.count(), 0);
  state.providers().currentPageLabelProvider.Set(model::PageLabel::dashboard);
  EXPECT_EQ(became.count(), 1);
  // The label has not changed since the last signal, yet viewReady() emits again.
  page.viewReady();
  EXPECT_EQ(became.count(), 2);
}

TEST(GridGeometryTest, LayoutScrollStepAndTileData) {
  // 784 wide, 8 columns: a span-4 card of its own height beside a one-row card.
  const QVariantList spans{QVariantMap{{"crossAxisCellCount", 4}, {"mainAxisCellCount", QVariant()}},
                           QVariantMap{{"crossAxisCellCount", 4}, {"mainAxisCellCount", 1}}};
  const QVariantMap layout = GridGeometry::layout(784, 8, spans, {50.0, 999.0});
  // The gap between cards is 16, so the pitch is (784 + 16) / 8 = 100. Four columns are 4 * 100 -
  // 16 = 384 wide, the second card starts at 400, and one row is 100 - 16 = 84 high.
  EXPECT_EQ(layout.value("pitch").toDouble(), 100);
  const QVariantList places = layout.value("places").toList();
  ASSERT_EQ(places.size(), 2);
  EXPECT_EQ(places[0].toMap().value("width").toDouble(), 384);
  EXPECT_EQ(places[0].toMap().value("height").toDouble(), 50);
  EXPECT_EQ(places[1].toMap().value("x").toDouble(), 400);
  // The 999 is ignored because this tile has a row span; only the first tile uses its own height.
  EXPECT_EQ(places[1].toMap().value("height").toDouble(), 84);
  EXPECT_EQ(layout.value("height").toDouble(), 84);

  EXPECT_TRUE(GridGeometry::scrollStep(0, 300, 100, 200, 0, 0, 500).isNull());
  // The rectangle ends 10 px past the view, less than the minimum step of 20, so the target is 0 +
  // 20.
  const QVariantMap step = GridGeometry::scrollStep(0, 300, 250, 310, 0, 0, 500).toMap();
  EXPECT_EQ(step.value("offset").toDouble(), 20);
  EXPECT_EQ(step.value("duration").toInt(), 25);

  EXPECT_EQ(GridGeometry::tileDataText(4, QVariant()),
            "crossAxisCellCount=4; mainAxisCellCount=null;");
  EXPECT_NEAR(GridGeometry::springPosition(GridGeometry::springSettleSeconds()), 1, 1e-3);
}

}  // namespace
}  // namespace veyra::app::screens
