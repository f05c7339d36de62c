#include "app/screens/dashboard_rules.h"

#include <gtest/gtest.h>

namespace veyra::app::screens {
namespace {

TEST(DashboardRulesTest, ColumnsFollowTheViewWidth) {
  const std::pair<double, int> cases[] = {{0, 8},       {700, 8},   {700.5, 12},  {1050, 12},
                                          {1050.5, 16}, {1400, 16}, {1400.5, 20}, {-5, 8}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(dashboardColumns(width), columns) << width;
}

TEST(DashboardRulesTest, RunTimeText) {
  const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
      {std::nullopt, "00:00:00"}, {0, "00:00:00"},           {999, "00:00:00"},
      {59'999, "00:00:59"},       {3'723'000, "01:02:03"},   {36'000'000, "10:00:00"},
      {359'999'999, "99:59:59"},  {360'000'000, "99:59:59"}, {900'000'000'000, "99:59:59"},
  };
  for (const auto& [ms, text] : cases)
    EXPECT_EQ(formatRunTime(ms), QString::fromLatin1(text)) << ms.value_or(-1);
}

TEST(DashboardRulesTest, TileLayoutDataTextAndRelayout) {
  GridTileData data;
  EXPECT_TRUE(data.Set(4, std::nullopt));
  EXPECT_EQ(data.Text(), "crossAxisCellCount=4; mainAxisCellCount=null;");
  EXPECT_FALSE(data.Set(4, std::nullopt));  // the same counts: no new layout
  EXPECT_TRUE(data.Set(4, 1.0));
  EXPECT_EQ(data.Text(), "crossAxisCellCount=4; mainAxisCellCount=1.0;");
  EXPECT_TRUE(data.Set(std::nullopt, 1.0));
  EXPECT_EQ(data.Text(), "crossAxisCellCount=null; mainAxisCellCount=1.0;");
}

TEST(DashboardRulesTest, EdgeAutoScrollerSteps) {
  const EdgeAutoScroller scroller;
  // The area shows 100..500 on screen and scrolls from 0 to 1000.
  struct Case {
    double rectStart, rectEnd, position;
    std::optional<double> target;
  };
  const Case cases[] = {
      {200, 300, 400, std::nullopt},   // inside: nothing
      {420, 505, 400, 420},            // 5 px past the end: at least 20 px
      {420, 560, 400, 460},            // 60 px past: as far
      {420, 560, 990, 1000},           // clamped to the end
      {420, 560, 1000, std::nullopt},  // at the end already
      {80, 180, 400, 380},             // past the start
      {80, 180, 0, std::nullopt},
      {420, 505, 999.5, std::nullopt},  // less than a pixel left
  };
  for (const Case& c : cases) {
    const auto step = scroller.Step(100, 500, c.rectStart, c.rectEnd, c.position, 0, 1000);
    SCOPED_TRACE(c.rectStart + c.rectEnd + c.position);
    ASSERT_EQ(step.has_value(), c.target.has_value());
    if (step) {
      EXPECT_DOUBLE_EQ(step->offset, *c.target);
      EXPECT_EQ(step->durationMs, 25);
    }
  }
  // Held at the bottom edge: asked again after every step, it keeps going to the end.
  double position = 0;
  int steps = 0;
  while (auto step = scroller.Step(100, 500, 420, 505, position, 0, 100)) {
    position = step->offset;
    ASSERT_LT(++steps, 10);
  }
  EXPECT_DOUBLE_EQ(position, 100);
  EXPECT_EQ(steps, 5);
}

TEST(DashboardRulesTest, StartButtonPressCountsOnlyWhenTheRunTimeAgrees) {
  EXPECT_FALSE(StartButtonState::Visible(false, true));
  EXPECT_FALSE(StartButtonState::Visible(true, false));
  EXPECT_TRUE(StartButtonState::Visible(true, true));

  StartButtonState button(false);
  EXPECT_EQ(button.width(), 120);
  // Two quick presses before the run time arrives: setRunning(true) once.
  EXPECT_EQ(button.Press(false), std::optional<bool>(true));
  EXPECT_EQ(button.width(), 150);
  EXPECT_EQ(button.Press(false), std::nullopt);
  EXPECT_TRUE(button.isStart());
  EXPECT_FALSE(button.RunTimeChanged(true));  // it already shows running
  EXPECT_EQ(button.Press(true), std::optional<bool>(false));
  EXPECT_EQ(button.width(), 120);
  EXPECT_FALSE(button.RunTimeChanged(false));

  // Stopped from elsewhere: the button follows the run time.
  StartButtonState running(true);
  EXPECT_EQ(running.width(), 150);
  EXPECT_TRUE(running.RunTimeChanged(false));
  EXPECT_FALSE(running.isStart());
  EXPECT_EQ(running.Press(false), std::optional<bool>(true));
}

}  // namespace
}  // namespace veyra::app::screens
