/*
 * Builds easing curves as cubic Bézier splines and turns them into the forms QML needs. The
 * functions in curves make fresh QEasingCurve objects; flippedCurve reverses one in time,
 * bezierPoints flattens one to a list of numbers, and valueAt samples one by name.
 */
#include "app/screens/widgets/motion_curves.h"

#include <QPointF>
#include <QVector>

namespace veyra::app::screens {

QEasingCurve cubicCurve(double x1, double y1, double x2, double y2) {
  QEasingCurve c(QEasingCurve::BezierSpline);
  c.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return c;
}

QEasingCurve flippedCurve(const QEasingCurve& curve) {
  const QVector<QPointF> p = curve.toCubicSpline();
  const auto mirror = [](QPointF q) { return QPointF(1 - q.x(), 1 - q.y()); };
  QEasingCurve out(QEasingCurve::BezierSpline);
  // Segment i runs from p[3i-1] (or (0, 0)) over p[3i], p[3i+1] to p[3i+2].
  for (qsizetype end = p.size() - 1; end >= 2; end -= 3) {
    // toCubicSpline leaves out the initial (0, 0), so it has to be supplied for the first segment.
    const QPointF start = end >= 3 ? p[end - 3] : QPointF(0, 0);
    // Walking from the last segment backwards and swapping the control points reverses time:
    // (0.67, 0.03), (0.65, 0.09) becomes (0.35, 0.91), (0.33, 0.97).
    out.addCubicBezierSegment(mirror(p[end - 1]), mirror(p[end - 2]), mirror(start));
  }
  return out;
}

QVariantList bezierPoints(const QEasingCurve& curve) {
  QVariantList out;
  for (const QPointF& q : curve.toCubicSpline()) out << q.x() << q.y();
  return out;
}

namespace curves {
QEasingCurve pageForward() {
  QEasingCurve c(QEasingCurve::BezierSpline);
  c.addCubicBezierSegment(QPointF(0.056, 0.024), QPointF(0.108, 0.3085), QPointF(0.198, 0.541));
  // Starts where the first segment ended, at (0.198, 0.541); moving that end reshapes both
  // segments.
  c.addCubicBezierSegment(QPointF(0.3655, 1.0), QPointF(0.5465, 0.989), QPointF(1, 1));
  return c;
}
QEasingCurve pageBackward() { return easeInOut(); }
QEasingCurve lowerForward() { return cubicCurve(0.35, 0.91, 0.33, 0.97); }
QEasingCurve lowerBackward() { return cubicCurve(0.67, 0.03, 0.65, 0.09); }
QEasingCurve easeInOut() { return cubicCurve(0.42, 0, 0.58, 1); }
QEasingCurve ease() { return cubicCurve(0.25, 0.1, 0.25, 1); }
QEasingCurve sideSheet() { return cubicCurve(0, 0, 0, 1); }
QEasingCurve fastOutSlowIn() { return cubicCurve(0.4, 0, 0.2, 1); }
}  // namespace curves

double MotionCurves::valueAt(const QString& name, double t) {
  static const std::pair<QLatin1String, QEasingCurve> kCurves[] = {
      {QLatin1String("pageForward"), curves::pageForward()},
      {QLatin1String("pageBackward"), curves::pageBackward()},
      {QLatin1String("lowerForward"), curves::lowerForward()},
      {QLatin1String("lowerBackward"), curves::lowerBackward()},
      {QLatin1String("easeInOut"), curves::easeInOut()},
      {QLatin1String("ease"), curves::ease()},
      {QLatin1String("sideSheet"), curves::sideSheet()},
      {QLatin1String("fastOutSlowIn"), curves::fastOutSlowIn()},
  };
  // An unknown name falls through to linear motion: t = 0.3 returns 0.3.
  for (const auto& [key, curve] : kCurves)
    if (name == key) return curve.valueForProgress(t);
  return t;
}

}  // namespace veyra::app::screens
