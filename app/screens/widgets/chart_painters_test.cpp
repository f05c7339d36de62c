#include "app/screens/widgets/chart_painters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace veyra::app::screens {
namespace {

constexpr double kPi = std::numbers::pi;

std::vector<DonutSlice> slices(std::initializer_list<double> values) {
  std::vector<DonutSlice> out;
  for (double v : values) out.push_back({v, QColor(Qt::red)});
  return out;
}

std::vector<double> sweeps(const DonutChart& c) {
  std::vector<double> out;
  for (const auto& a : c.arcs) out.push_back(a.sweep);
  return out;
}

TEST(DonutChart, RingAndGaps) {
  const DonutChart c = donutChart({100, 60}, slices({1, 1}), slices({1, 1}), 1);
  EXPECT_DOUBLE_EQ(c.diameter, 50);  // r = 30, ring (30 - 5) * 2
  EXPECT_DOUBLE_EQ(c.gap, 2.4 * std::asin(10.0 / 50));
  ASSERT_EQ(c.arcs.size(), 2u);
  EXPECT_NEAR(c.arcs[0].sweep, kPi - c.gap, 1e-12);
  EXPECT_NEAR(c.arcs[1].sweep, kPi - c.gap, 1e-12);
  EXPECT_NEAR(c.arcs[0].start, c.gap / 2 - kPi / 2, 1e-12);
  EXPECT_NEAR(c.arcs[1].start, c.arcs[0].start + c.arcs[0].sweep + c.gap, 1e-12);
  // The arc path runs on the ring: its first point is on the circle of diameter 50.
  const QPointF p = donutArcPath(c, c.arcs[0]).elementAt(0);
  EXPECT_NEAR(std::hypot(p.x() - 50, p.y() - 30), 25, 0.01);
  EXPECT_GT(p.x(), 50);  // just right of the top
  EXPECT_LT(p.y(), 30);
}

TEST(DonutChart, ValuesByListLengthAndProgress) {
  const struct {
    const char* name;
    std::vector<DonutSlice> previous, current;
    double progress;
    std::vector<double> ratio;  // expected sweeps relative to the first; empty: nothing drawn
  } cases[] = {
      {"zeros after another length: drawn as they are", slices({5}), slices({0, 0}), 1, {}},
      {"zeros of equal length gain 1 each", slices({0, 0}), slices({0, 0}), 1, {1, 1}},
      {"another length: no interpolation", slices({1}), slices({1, 2}), 0, {1, 2}},
      {"log scale half-way", slices({10, 10}), slices({1000, 10}), 0.5, {1, 11.0 / 101}},
      {"progress 0 shows the previous", slices({10, 100}), slices({1000, 1}), 0, {1, 101.0 / 11}},
      {"a zero slice takes no gap", slices({9}), slices({0, 5}), 1, {1}},
  };
  for (const auto& c : cases) {
    const DonutChart d = donutChart({100, 100}, c.previous, c.current, c.progress);
    const auto s = sweeps(d);
    ASSERT_EQ(s.size(), c.ratio.size()) << c.name;
    for (std::size_t i = 0; i < s.size(); ++i)
      EXPECT_NEAR(s[i] / s[0], c.ratio[i], 1e-9) << c.name << " slice " << i;
  }
  // The skipped slice still counts in the shared angle: one arc of 2π - 2g.
  const DonutChart one = donutChart({100, 100}, slices({9}), slices({0, 5}), 1);
  EXPECT_NEAR(one.arcs[0].sweep, 2 * kPi - 2 * one.gap, 1e-12);
}

int count(const QPainterPath& p, QPainterPath::ElementType type) {
  int n = 0;
  for (int i = 0; i < p.elementCount(); ++i) n += p.elementAt(i).type == type;
  return n;
}

TEST(LineChart, LayoutAndSegments) {
  const QSizeF size(200, 100);
  // Equal y: a straight line at 70 % of the height.
  LineChartShape flat = lineChart(size, {}, {{0, 5}, {1, 5}, {2, 5}}, 1, Qt::blue);
  ASSERT_EQ(flat.points.size(), 3u);
  for (QPointF p : flat.points) EXPECT_DOUBLE_EQ(p.y(), 70);
  EXPECT_DOUBLE_EQ(flat.points[2].x(), 200);

  // Three points: one quadratic (as one curve) to the midpoint, then one straight line.
  LineChartShape three = lineChart(size, {}, {{0, 0}, {1, 10}, {2, 0}}, 1, Qt::blue);
  EXPECT_EQ(count(three.line, QPainterPath::CurveToElement), 1);
  EXPECT_EQ(count(three.line, QPainterPath::LineToElement), 1);
  EXPECT_EQ(three.points[1], QPointF(100, 0));  // the largest touches the top
  const QPointF end = three.line.elementAt(three.line.elementCount() - 1);
  EXPECT_EQ(end, QPointF(200, 70));
  // The fill closes down to h + 4 with 30 % to 10 % of the colour.
  EXPECT_DOUBLE_EQ(three.fill.boundingRect().bottom(), 104);
  EXPECT_NEAR(three.gradient.stops().front().second.alphaF(), 0.3, 1e-2);
  EXPECT_NEAR(three.gradient.stops().back().second.alphaF(), 0.1, 1e-2);
  EXPECT_DOUBLE_EQ(three.gradient.finalStop().y(), 104);

  // Progress 0: the previous places; a fourth point without predecessor at its final place.
  const std::vector<QPointF> prev{{0, 0}, {1, 1}, {2, 0}};
  const std::vector<QPointF> cur{{0, 1}, {1, 0}, {2, 1}, {3, 0}};
  LineChartShape start = lineChart(size, prev, cur, 0, Qt::blue);
  ASSERT_EQ(start.points.size(), 4u);
  EXPECT_EQ(start.points[0], QPointF(0, 70));
  EXPECT_EQ(start.points[1], QPointF(100, 0));
  EXPECT_EQ(start.points[3], QPointF(200, 70));
  LineChartShape half = lineChart(size, prev, cur, 0.5, Qt::blue);
  EXPECT_NEAR(half.points[1].x(), (100 + 200.0 / 3) / 2, 1e-9);

  // One point draws nothing.
  EXPECT_TRUE(lineChart(size, {}, {{1, 1}}, 1, Qt::blue).line.isEmpty());
}

TEST(Wave, BaselineAmplitudeAndClosing) {
  for (QSizeF size : {QSizeF(200, 90), QSizeF(400, 90)}) {
    const QPainterPath p = wavePath(size, 0, 1);
    const double w = size.width();
    EXPECT_EQ(QPointF(p.elementAt(0)), QPointF(0, 30)) << w;
    double top = 1e9, bottom = -1e9;
    const int n = p.elementCount();
    for (int i = 0; i < n - 3; ++i) {  // the wave's own points
      top = std::min(top, p.elementAt(i).y);
      bottom = std::max(bottom, p.elementAt(i).y);
    }
    EXPECT_NEAR(bottom, 42, 1e-9) << w;
    EXPECT_NEAR(top, 18, 1e-9) << w;
    // Samples at x = w/20 steps (a repeat of the current point adds no element), w, the two
    // corners and the close back to the start.
    EXPECT_EQ(QPointF(p.elementAt(n - 4)), QPointF(w, 30)) << w;
    EXPECT_EQ(QPointF(p.elementAt(n - 1)), QPointF(0, 30)) << w;
    EXPECT_DOUBLE_EQ(p.elementAt(5).x, w / 4) << w;
    EXPECT_NEAR(p.elementAt(5).y, 42, 1e-9) << w;
    EXPECT_EQ(QPointF(p.elementAt(n - 3)), QPointF(w, 90)) << w;
    EXPECT_EQ(QPointF(p.elementAt(n - 2)), QPointF(0, 90)) << w;
  }
  // The phase moves the wave: a quarter cycle puts the lowest point at x = 0.
  EXPECT_NEAR(wavePath({200, 90}, 0.25, 1).elementAt(1).y, 42, 1e-9);
}

}  // namespace
}  // namespace veyra::app::screens
