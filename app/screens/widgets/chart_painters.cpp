/*
 * Turns chart data into painter paths and draws them in painted Quick items. The geometry lives in
 * free functions that take a size, the data and a progress value and keep no state. The chart
 * items store the properties and run that geometry afresh for each paint and each read of arcs or
 * points, so both follow the same layout. Setters only store and emit changed; the constructors
 * connect that signal to update(), which schedules the repaint.
 */
#include "app/screens/widgets/chart_painters.h"

#include <QPainter>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace veyra::app::screens {
namespace {

constexpr double kPi = std::numbers::pi;

// Shifts log10 up by one so that the scale meets zero at 0.1: 0.1 gives 0, 1 gives 1 and 100 gives
// 3. Smaller, zero and negative values also give 0, which keeps log10 away from them.
double logScale(double v) { return v >= 0.1 ? std::log10(v) + 1 : 0; }

// Interpolates on the log scale and converts back, so large values do not swamp small ones: from 1
// to 100 at t 0.5 the scale value is 2, which gives 10 rather than 50.5.
double logInterpolate(double from, double to, double t) {
  const double l = logScale(from) + (logScale(to) - logScale(from)) * t;
  return l > 0 ? std::pow(10.0, l - 1) : 0;
}

std::vector<DonutSlice> slicesOf(const QVariantList& list) {
  std::vector<DonutSlice> out;
  for (const QVariant& v : list) {
    const QVariantMap m = v.toMap();
    out.push_back({m.value(QStringLiteral("value")).toDouble(),
                   m.value(QStringLiteral("color")).value<QColor>()});
  }
  return out;
}

std::vector<QPointF> pointsOf(const QVariantList& list) {
  std::vector<QPointF> out;
  for (const QVariant& v : list) {
    // A point may come as a QPointF, an [x, y] list or an {x, y} map; a missing coordinate reads
    // as 0.
    if (v.canConvert<QPointF>() && v.typeId() != QMetaType::QVariantMap &&
        v.typeId() != QMetaType::QVariantList) {
      out.push_back(v.toPointF());
    } else if (v.typeId() == QMetaType::QVariantList) {
      const QVariantList xy = v.toList();
      out.emplace_back(xy.value(0).toDouble(), xy.value(1).toDouble());
    } else {
      const QVariantMap m = v.toMap();
      out.emplace_back(m.value(QStringLiteral("x")).toDouble(),
                       m.value(QStringLiteral("y")).toDouble());
    }
  }
  return out;
}

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

}  // namespace

DonutChart donutChart(QSizeF size, const std::vector<DonutSlice>& previous,
                      const std::vector<DonutSlice>& current, double progress) {
  DonutChart chart;
  const double w = size.width(), h = size.height();
  chart.centre = QPointF(w / 2, h / 2);
  const double r = std::min(w / 2, h / 2);
  chart.diameter = (r - 5) * 2;
  // With a shorter side of 10 or less no ring fits, and returning here also keeps the division
  // below away from zero.
  if (chart.diameter <= 0) return chart;
  // Round caps of two neighbours touch when their centres are one stroke apart, an angle of 2 *
  // asin(stroke / diameter). The factor 2.4 adds a fifth as clearance, and min keeps asin within
  // its domain on a tiny ring.
  chart.gap = 2.4 * std::asin(std::min(1.0, DonutChart::kStroke / chart.diameter));

  std::vector<DonutSlice> drawn = current;
  // Slices are paired by index, so differing counts skip the transition and draw the current
  // values as they are. The added 1 keeps a zero slice visible: 0 and 9 at progress 1 are drawn as
  // 1 and 10.
  if (previous.size() == current.size()) {
    for (std::size_t i = 0; i < drawn.size(); ++i)
      drawn[i].value = logInterpolate(previous[i].value, current[i].value, progress) + 1;
  }
  double total = 0;
  for (const auto& s : drawn) total += s.value;
  // Written as a negation so that a NaN total is turned away along with zero and an empty list.
  if (!(total > 0)) return chart;

  const double n = static_cast<double>(drawn.size());
  // Gaps come off the full circle first and the slices share the rest: with a gap of 0.2, values 1
  // and 3 share 5.88 radians as 1.47 and 4.41.
  const double shared = 2 * kPi - n * chart.gap;
  // Angle 0 points right, so this starts half a gap past twelve o'clock and centres the last gap
  // at the top.
  double start = chart.gap / 2 - kPi / 2;
  for (const auto& s : drawn) {
    const double sweep = s.value / total * shared;
    // Skips empty slices, and every slice once the gaps use up the whole circle.
    if (!(sweep > 0)) continue;
    chart.arcs.push_back({start, sweep, s.color});
    start += sweep + chart.gap;
  }
  return chart;
}

QPainterPath donutArcPath(const DonutChart& chart, const DonutArc& arc) {
  const double d = chart.diameter;
  const QRectF rect(chart.centre.x() - d / 2, chart.centre.y() - d / 2, d, d);
  // QPainterPath counts degrees counter-clockwise; ours run clockwise on screen.
  const double startDeg = -arc.start * 180 / kPi, sweepDeg = -arc.sweep * 180 / kPi;
  QPainterPath path;
  // Moves to the arc's own start, since arcTo would otherwise draw a line to it from the current
  // position.
  path.arcMoveTo(rect, startDeg);
  path.arcTo(rect, startDeg, sweepDeg);
  return path;
}

std::vector<QPointF> normalisePoints(const std::vector<QPointF>& points) {
  if (points.size() < 2) return {};
  auto [minX, maxX] = std::minmax_element(points.begin(), points.end(),
                                          [](QPointF a, QPointF b) { return a.x() < b.x(); });
  auto [minY, maxY] = std::minmax_element(points.begin(), points.end(),
                                          [](QPointF a, QPointF b) { return a.y() < b.y(); });
  const double x0 = minX->x(), xr = maxX->x() - x0, y0 = minY->y(), yr = maxY->y() - y0;
  const auto scale = [](double v, double lo, double range) {
    const double s = (v - lo) / range;
    // Equal values make the range zero and 0 / 0 NaN; mapping that to 0 puts a flat series on the
    // baseline.
    return std::isnan(s) ? 0.0 : s;
  };
  std::vector<QPointF> out;
  out.reserve(points.size());
  for (QPointF p : points) out.emplace_back(scale(p.x(), x0, xr), scale(p.y(), y0, yr));
  return out;
}

LineChartShape lineChart(QSizeF size, const std::vector<QPointF>& previous,
                         const std::vector<QPointF>& current, double progress, QColor color) {
  LineChartShape shape;
  const std::vector<QPointF> from = normalisePoints(previous), to = normalisePoints(current);
  if (to.size() < 2) return shape;
  const double w = size.width(), h = size.height(), top = 0.7 * h;
  for (std::size_t i = 0; i < to.size(); ++i) {
    // A point with no earlier counterpart starts at its final place instead of moving there.
    const QPointF p = i < from.size() ? from[i] + (to[i] - from[i]) * progress : to[i];
    // Screen y grows downwards, so y is flipped: at height 100 the maximum lands on 0 and the
    // minimum on 70.
    shape.points.emplace_back(p.x() * w, (1 - p.y()) * top);
  }
  const auto& pts = shape.points;
  shape.line.moveTo(pts.front());
  // Inner points are control points and the curve ends at midpoints, which joins the pieces
  // smoothly. For A, B, C it bends from A towards B, ends midway between B and C, then runs
  // straight to C. Two points skip the loop and give a plain line.
  for (std::size_t i = 1; i + 1 < pts.size(); ++i)
    shape.line.quadTo(pts[i], (pts[i] + pts[i + 1]) / 2);
  shape.line.lineTo(pts.back());

  shape.fill = shape.line;
  shape.fill.lineTo(w, h + 4);
  shape.fill.lineTo(0, h + 4);
  shape.fill.closeSubpath();
  shape.gradient = QLinearGradient(QPointF(0, 0), QPointF(0, h + 4));
  shape.gradient.setColorAt(0, withAlpha(color, 0.3));
  shape.gradient.setColorAt(1, withAlpha(color, 0.1));
  shape.gradient.setSpread(QGradient::PadSpread);
  return shape;
}

QPainterPath wavePath(QSizeF size, double value, double waveCount, double amplitude) {
  const double w = size.width(), h = size.height(), y0 = h / 3;
  // One unit of value is a full period, so animating from 0 to 1 loops without a jump.
  const double phase = 2 * kPi * value, step = w > 0 ? 2 * kPi * waveCount / w : 0;
  const auto y = [&](double x) { return y0 + amplitude * std::sin(x * step + phase); };
  QPainterPath path;
  path.moveTo(0, y0);
  for (int i = 0; i <= 20; ++i) {
    const double x = w * i / 20;
    path.lineTo(x, y(x));
  }
  path.lineTo(w, y(w));
  path.lineTo(w, h);
  path.lineTo(0, h);
  path.closeSubpath();
  return path;
}

// ChartTransitionItem

ChartTransitionItem::ChartTransitionItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &ChartTransitionItem::changed, this, [this] { update(); });
  connect(this, &QQuickItem::widthChanged, this, &ChartTransitionItem::changed);
  connect(this, &QQuickItem::heightChanged, this, &ChartTransitionItem::changed);
}

// Emits even for an equal list, unlike setProgress, which ignores an unchanged value.
void ChartTransitionItem::setPrevious(const QVariantList& v) {
  previous_ = v;
  emit changed();
}
void ChartTransitionItem::setCurrent(const QVariantList& v) {
  current_ = v;
  emit changed();
}
void ChartTransitionItem::setProgress(double v) {
  if (v == progress_) return;
  progress_ = v;
  emit changed();
}

// DonutChartPainter

DonutChart DonutChartPainter::layout() const {
  return donutChart(QSizeF(width(), height()), slicesOf(previous_), slicesOf(current_),
                    progress_);
}

QVariantList DonutChartPainter::arcs() const {
  QVariantList out;
  for (const auto& a : layout().arcs)
    out << QVariantMap{{QStringLiteral("start"), a.start}, {QStringLiteral("sweep"), a.sweep}};
  return out;
}

void DonutChartPainter::paint(QPainter* painter) {
  const DonutChart chart = layout();
  painter->setRenderHint(QPainter::Antialiasing);
  for (const auto& arc : chart.arcs) {
    painter->setPen(QPen(arc.color, DonutChart::kStroke, Qt::SolidLine, Qt::RoundCap));
    painter->drawPath(donutArcPath(chart, arc));
  }
}

// LineChartPainter

void LineChartPainter::setColor(const QColor& v) {
  if (v == color_) return;
  color_ = v;
  emit changed();
}
void LineChartPainter::setFilled(bool v) {
  if (v == filled_) return;
  filled_ = v;
  emit changed();
}

LineChartShape LineChartPainter::layout() const {
  return lineChart(QSizeF(width(), height()), pointsOf(previous_), pointsOf(current_), progress_,
                   color_);
}

QVariantList LineChartPainter::points() const {
  QVariantList out;
  for (QPointF p : layout().points) out << p;
  return out;
}

void LineChartPainter::paint(QPainter* painter) {
  const LineChartShape shape = layout();
  // Fewer than two current points leave the line empty, so nothing is drawn.
  if (shape.line.isEmpty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  // The fill goes first so that the line stays on top of it.
  if (filled_) painter->fillPath(shape.fill, shape.gradient);
  painter->strokePath(shape.line, QPen(color_, LineChartShape::kStroke));
}

// WaveCanvas

WaveCanvas::WaveCanvas(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &WaveCanvas::changed, this, [this] { update(); });
}

void WaveCanvas::setValue(double v) {
  if (v == value_) return;
  value_ = v;
  emit changed();
}
void WaveCanvas::setWaveCount(double v) {
  if (v == waveCount_) return;
  waveCount_ = v;
  emit changed();
}
void WaveCanvas::setAmplitude(double v) {
  if (v == amplitude_) return;
  amplitude_ = v;
  emit changed();
}
void WaveCanvas::setColor(const QColor& v) {
  if (v == color_) return;
  color_ = v;
  emit changed();
}

void WaveCanvas::paint(QPainter* painter) {
  path_ = wavePath(QSizeF(width(), height()), value_, waveCount_, amplitude_);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(path_, color_);
}

}  // namespace veyra::app::screens
