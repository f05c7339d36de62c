// The small charts: donut, smoothed line and wave. Pure shape builders (inputs -> paths and
// colours, no state) and the painted items that draw them for QML.
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

struct DonutSlice {
  double value = 0;
  QColor color;
};

// Angles in radians, 0 along +x, positive clockwise on screen.
struct DonutArc {
  double start = 0;
  double sweep = 0;
  QColor color;
};

struct DonutChart {
  static constexpr double kStroke = 10;
  QPointF centre;
  double diameter = 0;  // of the ring's centre line
  double gap = 0;
  std::vector<DonutArc> arcs;
};

// The ring in the size: equal list lengths interpolate each value on a log scale by `progress`
// (and add 1), other lengths draw the current values as they are. No arcs when the total is 0.
DonutChart donutChart(QSizeF size, const std::vector<DonutSlice>& previous,
                      const std::vector<DonutSlice>& current, double progress);
// One arc of the ring as an open path (stroke it with DonutChart::kStroke, round caps).
QPainterPath donutArcPath(const DonutChart& chart, const DonutArc& arc);

// Each coordinate scaled to 0..1 over its range (0 where the range is empty); fewer than two
// points give none.
std::vector<QPointF> normalisePoints(const std::vector<QPointF>& points);

struct LineChartShape {
  static constexpr double kStroke = 2;
  std::vector<QPointF> points;  // laid out on the canvas
  QPainterPath line;            // empty: nothing to draw
  QPainterPath fill;            // the line closed down to h + 4
  QLinearGradient gradient;     // colour at 30 % down to 10 %
};

LineChartShape lineChart(QSizeF size, const std::vector<QPointF>& previous,
                         const std::vector<QPointF>& current, double progress, QColor color);

// The filled sine wave over baseline h/3: `waveCount` cycles across the width, phase 2π·value.
QPainterPath wavePath(QSizeF size, double value, double waveCount, double amplitude = 12);

// A painted chart that moves from its previous data to its current data by `progress`.
class ChartTransitionItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QVariantList previous READ previous WRITE setPrevious NOTIFY changed)
  Q_PROPERTY(QVariantList current READ current WRITE setCurrent NOTIFY changed)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY changed)

 public:
  explicit ChartTransitionItem(QQuickItem* parent = nullptr);
  QVariantList previous() const { return previous_; }
  QVariantList current() const { return current_; }
  double progress() const { return progress_; }
  void setPrevious(const QVariantList& v);
  void setCurrent(const QVariantList& v);
  void setProgress(double v);

 signals:
  void changed();

 protected:
  QVariantList previous_, current_;
  double progress_ = 1;
};

// QML: previous and current are lists of {value, color}.
class DonutChartPainter : public ChartTransitionItem {
  Q_OBJECT
  QML_ELEMENT
  // Test hook: the arcs of the last layout.
  Q_PROPERTY(QVariantList arcs READ arcs NOTIFY changed)

 public:
  using ChartTransitionItem::ChartTransitionItem;
  QVariantList arcs() const;
  void paint(QPainter* painter) override;

 private:
  DonutChart layout() const;
};

// QML: previous and current are lists of points ({x, y}, [x, y] or point values).
class LineChartPainter : public ChartTransitionItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(bool filled READ filled WRITE setFilled NOTIFY changed)
  // Test hook: the drawn points of the last layout.
  Q_PROPERTY(QVariantList points READ points NOTIFY changed)

 public:
  using ChartTransitionItem::ChartTransitionItem;
  QColor color() const { return color_; }
  bool filled() const { return filled_; }
  void setColor(const QColor& v);
  void setFilled(bool v);
  QVariantList points() const;
  void paint(QPainter* painter) override;

 private:
  LineChartShape layout() const;
  QColor color_;
  bool filled_ = true;
};

class WaveCanvas : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY changed)
  Q_PROPERTY(double waveCount READ waveCount WRITE setWaveCount NOTIFY changed)
  Q_PROPERTY(double amplitude READ amplitude WRITE setAmplitude NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  explicit WaveCanvas(QQuickItem* parent = nullptr);
  double value() const { return value_; }
  double waveCount() const { return waveCount_; }
  double amplitude() const { return amplitude_; }
  QColor color() const { return color_; }
  void setValue(double v);
  void setWaveCount(double v);
  void setAmplitude(double v);
  void setColor(const QColor& v);
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  double value_ = 0;
  double waveCount_ = 1;
  double amplitude_ = 12;
  QColor color_;
  QPainterPath path_;  // reset every frame
};

}  // namespace veyra::app::screens
