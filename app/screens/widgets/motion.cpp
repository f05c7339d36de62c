/*
 * Turns one progress value into the opacity and scale of an appearing view, holding the end values
 * outside 0..1.
 */
#include "app/screens/widgets/motion.h"

#include <QEasingCurve>
#include <QPointF>
#include <algorithm>

namespace veyra::app::screens {

double appearOpacity(double t) { return std::clamp(t / 0.3, 0.0, 1.0); }

double appearScale(double t) {
  static const QEasingCurve decelerate = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.2, 1), QPointF(1, 1));
    return c;
  }();
  // Progress 0 gives 0.7 and 1 gives 1.0.
  return 0.7 + 0.3 * decelerate.valueForProgress(std::clamp(t, 0.0, 1.0));
}

}  // namespace veyra::app::screens
