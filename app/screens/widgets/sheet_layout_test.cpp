/*
 * Checks the sheet plans through tables of widths and flags, then the panel position and barrier
 * opacity at the ends of the route's travel. The C++ functions are called directly, so the map
 * built for QML is not covered here.
 */
#include "app/screens/widgets/sheet_layout.h"

#include <gtest/gtest.h>

namespace veyra::app::screens {
namespace {

using Kind = SheetPlan::Kind;

TEST(SheetLayout, ShowSheetByWidth) {
  const struct {
    double viewWidth, width;
    Kind kind;
    // Zero for a bottom sheet, whose plan never takes over the requested width.
    double shownWidth;
  } cases[] = {
      {600, 320, Kind::bottomSheet, 0},  // the mobile class includes 600
      {600.5, 320, Kind::sideSheet, 320},
      {1200, 360, Kind::sideSheet, 360},
  };
  for (const auto& c : cases) {
    const SheetPlan p = sheetPlan(c.viewWidth, c.width);
    EXPECT_EQ(p.kind, c.kind) << c.viewWidth;
    EXPECT_EQ(p.width, c.shownWidth) << c.viewWidth;
    EXPECT_EQ(p.closeAction, c.kind == Kind::sideSheet) << c.viewWidth;
    // Holds for bottom sheets too, because the mobile plan keeps the struct's default barrier.
    EXPECT_DOUBLE_EQ(p.barrier, kSideSheetBarrier);
  }
  EXPECT_EQ(sheetPlan(1000).width, 320);
}

TEST(SheetLayout, ShowExtendPageByWidthAndFlags) {
  const struct {
    double viewWidth, width;
    bool implyLeading, blur;
    // Initialised in field order: kind, width, barrier, blur, closeAction, implyLeading. The
    // mobile row asks for blur and no leading, yet expects the reverse of both.
    SheetPlan expected;
  } cases[] = {
      {420, 360, false, true, {Kind::fullRoute, 0, kSideSheetBarrier, false, false, true}},
      {1000, 0, false, true, {Kind::sideSheet, 300, 0.38, true, true, false}},
      {1000, 360, true, false, {Kind::sideSheet, 360, 0.38, false, false, true}},
  };
  for (const auto& c : cases) {
    const SheetPlan p = extendPagePlan(c.viewWidth, c.width, c.implyLeading, c.blur);
    EXPECT_EQ(p.kind, c.expected.kind) << c.viewWidth;
    EXPECT_EQ(p.width, c.expected.width) << c.viewWidth;
    EXPECT_DOUBLE_EQ(p.barrier, c.expected.barrier) << c.viewWidth;
    EXPECT_EQ(p.blur, c.expected.blur) << c.viewWidth;
    EXPECT_EQ(p.closeAction, c.expected.closeAction) << c.viewWidth;
    EXPECT_EQ(p.implyLeading, c.expected.implyLeading) << c.viewWidth;
  }
}

TEST(SheetLayout, PanelAndBarrierFollowTheRoute) {
  EXPECT_DOUBLE_EQ(sideSheetLeft(1000, 300, 0), 1000);  // just off the right edge
  EXPECT_NEAR(sideSheetLeft(1000, 300, 1), 700, 1e-9);
  EXPECT_NEAR(sideSheetLeft(400, 500, 1), -100, 1e-9);  // wider than the window: cut left
  // Linear travel at 0.3 would put the edge at 1000 - 90 = 910; the curve must already have moved
  // it further left.
  EXPECT_LT(sideSheetLeft(1000, 300, 0.3), 1000 - 300 * 0.3);  // eased out, not linear
  EXPECT_DOUBLE_EQ(barrierOpacity(0.54, 0), 0);
  // The far end is compared with a tolerance, as the curve's result may carry rounding.
  EXPECT_NEAR(barrierOpacity(0.54, 1), 0.54, 1e-9);
}

}  // namespace
}  // namespace veyra::app::screens
