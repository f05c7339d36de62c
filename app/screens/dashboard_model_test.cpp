/*
 * Exercises DashboardModel over live state providers: which cards it shows and offers, what a save
 * writes back, how its columns follow the view width, and when it reports becoming current. The
 * tests set providers, build the model on them and read the outcome from the model or from the
 * stored settings. Tiles are pointers to cards, so they are turned into DashboardWidget values
 * before being compared. Signal spies count notifications, so a needless rebuild fails a test just
 * as a missing one does.
 */
#include "app/screens/dashboard_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/controller/clock.h"

namespace veyra::app::screens {
namespace {

using model::DashboardWidget;
using W = DashboardWidget;

// providers is constructed from holder, so holder must stay declared before it. The constructor
// body fills holder before a test builds its model.
struct DashboardModelTest : testing::Test {
  DashboardModelTest() {
    holder.SetAppState(model::InitialAppState(800, 14));
    holder.SetConfig(model::Config{});
  }
  // A tile that maps to no widget makes value() throw, so a stray pointer fails the test instead
  // of dropping out of the list.
  static std::vector<W> Widgets(const DashboardModel::Tiles& tiles) {
    std::vector<W> out;
    for (const auto* t : tiles) out.push_back(model::WidgetOfCard(*t).value());
    return out;
  }
  void Store(std::vector<W> widgets) {
    auto props = providers.appSettingProvider.Read();
    props.dashboardWidgets = std::move(widgets);
    providers.appSettingProvider.Set(props);
  }
  controller::ManualClock clock;
  model::StateHolder holder;
  model::StateProviders providers{holder};
};

TEST_F(DashboardModelTest, FreshSettingsShowSevenCardsAndOfferTheMemoryCard) {
  DashboardModel dash(providers, {}, clock);
  const std::vector<W> defaults{W::networkSpeed, W::systemProxyButton, W::tunButton,
                                W::outboundMode, W::networkDetection,  W::trafficUsage,
                                W::intranetIp};
  EXPECT_EQ(Widgets(dash.tiles()), defaults);
  EXPECT_EQ(Widgets(dash.addableTiles(dash.tiles())), std::vector<W>{W::memoryInfo});
  EXPECT_EQ(Widgets(dash.addableTiles(dash.tiles())), model::AddableWidgets(defaults));

  // Every offered card shown: nothing to add. Nothing shown: all of them, in declaration order.
  auto all = dash.tiles();
  all.push_back(&model::Info(W::memoryInfo).card);
  EXPECT_TRUE(dash.addableTiles(all).empty());
  const auto everything = dash.addableTiles({});
  constexpr auto kValues = model::EnumValues<W>();
  EXPECT_EQ(Widgets(everything), (std::vector<W>(kValues.begin(), kValues.end())));
}

TEST_F(DashboardModelTest, ARefusedCardIsNeitherShownNorOfferedAndTheSaveDropsIt) {
  auto props = providers.appSettingProvider.Read();
  props.dashboardWidgets = {W::memoryInfo, W::networkSpeed, W::tunButton};
  props.autoLaunch = true;
  providers.appSettingProvider.Set(props);

  DashboardModel dash(
      providers, [](W v) { return v != W::memoryInfo; }, clock);
  EXPECT_EQ(Widgets(dash.tiles()), (std::vector<W>{W::networkSpeed, W::tunButton}));
  const auto addable = Widgets(dash.addableTiles(dash.tiles()));
  EXPECT_EQ(std::count(addable.begin(), addable.end(), W::memoryInfo), 0);
  // There are eight widgets in all: one is refused and two are shown, which leaves 8 - 1 - 2 = 5
  // to offer.
  EXPECT_EQ(addable.size(), 5u);

  dash.save(dash.tiles());
  const auto& saved = providers.appSettingProvider.Read();
  EXPECT_EQ(saved.dashboardWidgets, (std::vector<W>{W::networkSpeed, W::tunButton}));
  EXPECT_TRUE(saved.autoLaunch);  // every other field copied
}

TEST_F(DashboardModelTest, SaveMapsTilesByIdentityAndOnlyCardChangesRebuild) {
  DashboardModel dash(providers, {}, clock);
  QSignalSpy rebuilt(&dash, &DashboardModel::tilesChanged);

  // Another setting: no rebuild.
  auto props = providers.appSettingProvider.Read();
  props.openLogs = true;
  providers.appSettingProvider.Set(props);
  EXPECT_EQ(rebuilt.count(), 0);

  // Reordered, one removed, one added; a look-alike copy of a tile is no card and is left out.
  const model::GridItem lookAlike = model::Info(W::tunButton).card;
  const DashboardModel::Tiles items{&model::Info(W::tunButton).card,
                                    &model::Info(W::networkSpeed).card, &lookAlike,
                                    &model::Info(W::memoryInfo).card};
  // Four pointers go in and three widgets are stored, in the order given. The whole new list must
  // arrive as one change, hence a single rebuild.
  dash.save(items);
  EXPECT_EQ(rebuilt.count(), 1);
  EXPECT_EQ(providers.appSettingProvider.Read().dashboardWidgets,
            (std::vector<W>{W::tunButton, W::networkSpeed, W::memoryInfo}));
  EXPECT_EQ(Widgets(dash.tiles()), (std::vector<W>{W::tunButton, W::networkSpeed, W::memoryInfo}));
  EXPECT_TRUE(providers.appSettingProvider.Read().openLogs);
}

TEST_F(DashboardModelTest, ColumnsFollowTheViewWidth) {
  providers.viewWidthProvider.Set(700);
  DashboardModel dash(providers, {}, clock);
  QSignalSpy changed(&dash, &DashboardModel::columnsChanged);
  EXPECT_EQ(dash.columns(), 8);
  // 650 and 700 both fall in the second started 350 px, giving 2 * 4 = 8 columns, so nothing is
  // signalled. 700.5 starts a third and gives 12.
  providers.viewWidthProvider.Set(650);
  EXPECT_EQ(changed.count(), 0);
  providers.viewWidthProvider.Set(700.5);
  EXPECT_EQ(dash.columns(), 12);
  EXPECT_EQ(changed.count(), 1);
  dash.release();
  // 1400 would give 16 columns, so the 12 read next shows that the change did not reach the model.
  providers.viewWidthProvider.Set(1400);
  EXPECT_EQ(dash.columns(), 12);  // released: listens no more
}

TEST_F(DashboardModelTest, BecomingCurrentFiresAtOnceAndOnEveryReturn) {
  providers.currentPageLabelProvider.Set(model::PageLabel::dashboard);
  // Declared before dash, so it is destroyed after the model that watches it.
  controller::Derived<bool> isCurrent(
      [this] { return providers.currentPageLabelProvider.Read() == model::PageLabel::dashboard; });
  isCurrent.watch(providers.currentPageLabelProvider);
  DashboardModel dash(providers, {}, clock);
  // The spy has to be in place before watchCurrent, because the first signal is sent during that
  // call when the flag is already true.
  QSignalSpy installs(&dash, &DashboardModel::becameCurrent);
  dash.watchCurrent(isCurrent);
  EXPECT_EQ(installs.count(), 1);
  providers.currentPageLabelProvider.Set(model::PageLabel::proxies);
  EXPECT_EQ(installs.count(), 1);
  providers.currentPageLabelProvider.Set(model::PageLabel::dashboard);
  EXPECT_EQ(installs.count(), 2);
}

}  // namespace
}  // namespace veyra::app::screens
