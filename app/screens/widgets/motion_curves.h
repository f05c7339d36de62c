// The App's own motion curves as Bézier splines, and the QML face that hands them to
// animations (easing.type: Easing.BezierSpline; easing.bezierCurve: MotionCurves.pageForward).
#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// A single cubic from (0, 0) to (1, 1) with the two control points.
QEasingCurve cubicCurve(double x1, double y1, double x2, double y2);
// t -> 1 - curve(1 - t), as a spline of the mirrored control points.
QEasingCurve flippedCurve(const QEasingCurve& curve);
// The spline's points in QML's bezierCurve form: c1, c2, end per segment.
QVariantList bezierPoints(const QEasingCurve& curve);

namespace curves {
QEasingCurve pageForward();     // the new page sliding in (two cubic segments)
QEasingCurve pageBackward();    // ease-in-out, the popped page leaving
QEasingCurve lowerForward();    // the page underneath while another covers it
QEasingCurve lowerBackward();   // ... and while the cover leaves
QEasingCurve easeInOut();       // (0.42, 0, 0.58, 1)
QEasingCurve ease();            // (0.25, 0.1, 0.25, 1): side-sheet barrier
QEasingCurve sideSheet();       // (0, 0, 0, 1): side-sheet panel
QEasingCurve fastOutSlowIn();   // (0.4, 0, 0.2, 1): open container
}  // namespace curves

// The page transition's geometry: where the lower page ends, the shadow's colour alpha.
inline constexpr double kLowerPageShift = -1.0 / 3.0;
inline constexpr double kPageShadowAlpha = 0.06;

class MotionCurves : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QVariantList pageForward READ pageForward CONSTANT)
  Q_PROPERTY(QVariantList pageBackward READ pageBackward CONSTANT)
  Q_PROPERTY(QVariantList lowerForward READ lowerForward CONSTANT)
  Q_PROPERTY(QVariantList lowerBackward READ lowerBackward CONSTANT)
  Q_PROPERTY(QVariantList easeInOut READ easeInOut CONSTANT)
  Q_PROPERTY(QVariantList ease READ ease CONSTANT)
  Q_PROPERTY(QVariantList sideSheet READ sideSheet CONSTANT)
  Q_PROPERTY(QVariantList fastOutSlowIn READ fastOutSlowIn CONSTANT)
  Q_PROPERTY(double lowerPageShift READ lowerPageShift CONSTANT)
  Q_PROPERTY(double pageShadowAlpha READ pageShadowAlpha CONSTANT)

 public:
  using QObject::QObject;

  static QVariantList pageForward() { return bezierPoints(curves::pageForward()); }
  // Popping runs the route animation backwards; QML animations run forwards, so the pop
  // transitions take the flipped curves.
  static QVariantList pageBackward() { return bezierPoints(flippedCurve(curves::pageBackward())); }
  static QVariantList lowerForward() { return bezierPoints(curves::lowerForward()); }
  static QVariantList lowerBackward() {
    return bezierPoints(flippedCurve(curves::lowerBackward()));
  }
  static QVariantList easeInOut() { return bezierPoints(curves::easeInOut()); }
  static QVariantList ease() { return bezierPoints(curves::ease()); }
  static QVariantList sideSheet() { return bezierPoints(curves::sideSheet()); }
  static QVariantList fastOutSlowIn() { return bezierPoints(curves::fastOutSlowIn()); }
  static double lowerPageShift() { return kLowerPageShift; }
  static double pageShadowAlpha() { return kPageShadowAlpha; }

  // The named curve's value at progress t (names as the properties above).
  Q_INVOKABLE static double valueAt(const QString& name, double t);
};

}  // namespace veyra::app::screens
