/*
 * Checks the card table from two sides: which cards the picker still offers for a given shown
 * list, and how a tile leads back to its value.
 */
#include "app/model/dashboard_widget.h"

#include <gtest/gtest.h>

#include "app/model/app_settings.h"

namespace veyra::app::model {
namespace {

TEST(DashboardWidget, PickerOffersTheCardsNotShownInDeclarationOrder) {
  for (DashboardWidget v : EnumValues<DashboardWidget>()) EXPECT_TRUE(IsOffered(v)) << ToString(v);
  // The default cards leave only the memory card to add.
  EXPECT_EQ(AddableWidgets(defaultDashboardWidgets()),
            std::vector<DashboardWidget>{DashboardWidget::memoryInfo});
  // Listed against declaration order on purpose: the shown order must not affect the result, and
  // eight cards less these two leave six.
  std::vector<DashboardWidget> shown{DashboardWidget::tunButton, DashboardWidget::networkSpeed};
  EXPECT_EQ(AddableWidgets(shown),
            (std::vector<DashboardWidget>{
                DashboardWidget::outboundMode, DashboardWidget::trafficUsage,
                DashboardWidget::networkDetection, DashboardWidget::systemProxyButton,
                DashboardWidget::intranetIp, DashboardWidget::memoryInfo}));
  EXPECT_EQ(AddableWidgets({}).size(), EnumCount<DashboardWidget>());
}

TEST(DashboardWidget, TilesMapBackByIdentity) {
  for (DashboardWidget v : EnumValues<DashboardWidget>()) {
    EXPECT_EQ(WidgetOfCard(Info(v).card), v);
    EXPECT_FALSE(Info(v).card.view.empty());
  }
  // The lookup compares addresses, so a copy finds nothing although each of its fields matches.
  GridItem lookalike = Info(DashboardWidget::tunButton).card;  // same content, another tile
  EXPECT_EQ(WidgetOfCard(lookalike), std::nullopt);
}

}  // namespace
}  // namespace veyra::app::model
