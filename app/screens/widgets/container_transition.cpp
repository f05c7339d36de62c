/*
 * Computes where a growing surface sits and how visible its open page is, and moves both over
 * time. open() and close() record the direction with setStatus() and give run() the target; the
 * animation then feeds setValue(), and finish() turns the end reached into a resting status and a
 * signal. Changes of value, status or rectangles go through refresh(), which rebuilds the frame.
 * The last two statuses pick the curve, so the direction is set before the value starts to move.
 */
#include "app/screens/widgets/container_transition.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/screens/widgets/motion_curves.h"

namespace veyra::app::screens {
namespace {

bool running(AnimationStatus s) {
  return s == AnimationStatus::forward || s == AnimationStatus::reverse;
}

// Constant 0, then 0 to 1, then constant 1, over the given weights.
double openingFade(double t, const std::array<double, 3>& weights) {
  const double total = weights[0] + weights[1] + weights[2];
  // Only the proportions count: 20, 20, 60 gives a = 0.2 and b = 0.4, so t = 0.3 yields 0.5. With
  // a equal to b one of the returns is taken first, so the division never sees zero.
  const double a = weights[0] / total, b = (weights[0] + weights[1]) / total;
  if (t <= a) return 0;
  if (t >= b) return 1;
  return (t - a) / (b - a);
}

QRectF lerp(QRectF a, QRectF b, double t) {
  return QRectF(a.x() + (b.x() - a.x()) * t, a.y() + (b.y() - a.y()) * t,
                a.width() + (b.width() - a.width()) * t,
                a.height() + (b.height() - a.height()) * t);
}

}  // namespace

bool transitionInterrupted(AnimationStatus last, AnimationStatus current) {
  return running(last) && running(current);
}

ContainerFrame containerFrame(double value, AnimationStatus last, AnimationStatus current,
                              QRectF closed, QRectF open) {
  static const QEasingCurve curve = curves::fastOutSlowIn();
  // Closing from rest mirrors the curve; a reversal mid-way keeps the plain one, because changing
  // curves at, say, 0.5 would make the rectangle jump.
  const bool flipped = current == AnimationStatus::reverse && !transitionInterrupted(last, current);
  const double curved =
      flipped ? 1 - curve.valueForProgress(1 - value) : curve.valueForProgress(value);
  ContainerFrame f;
  f.rect = lerp(closed, open, curved);
  f.openOpacity = openingFade(value, flipped ? std::array<double, 3>{60, 20, 20}
                                             : std::array<double, 3>{20, 20, 60});
  f.closedOpacity = 1;
  return f;
}

ContainerTransition::ContainerTransition(QObject* parent) : QObject(parent) {
  connect(&animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setValue(v.toDouble()); });
  connect(&animation_, &QVariantAnimation::finished, this, &ContainerTransition::finish);
  refresh();
}

void ContainerTransition::setClosedRect(QRectF r) {
  if (r == closed_) return;
  closed_ = r;
  refresh();
}

void ContainerTransition::setOpenRect(QRectF r) {
  if (r == open_) return;
  open_ = r;
  refresh();
}

void ContainerTransition::setDuration(int ms) {
  if (ms == duration_) return;
  duration_ = ms;
  emit durationChanged();
}

void ContainerTransition::setValue(double v) {
  v = std::clamp(v, 0.0, 1.0);
  if (v == value_) return;
  value_ = v;
  refresh();
}

void ContainerTransition::setStatus(AnimationStatus s) {
  if (s == current_) return;
  // A repeated status has already returned, so last_ keeps the status before the present
  // direction.
  last_ = current_;
  current_ = s;
  refresh();
}

void ContainerTransition::open() {
  setStatus(AnimationStatus::forward);
  run(1);
}

void ContainerTransition::close() {
  setStatus(AnimationStatus::reverse);
  run(0);
}

void ContainerTransition::run(double to) {
  animation_.stop();
  // Only the distance left is timed: closing from 0.5 with a duration of 300 takes 150 ms.
  const int ms = static_cast<int>(std::lround(duration_ * std::abs(to - value_)));
  if (ms <= 0) {
    setValue(to);
    finish();
    return;
  }
  animation_.setStartValue(value_);
  animation_.setEndValue(to);
  animation_.setDuration(ms);
  animation_.start();
}

void ContainerTransition::finish() {
  if (value_ >= 1) {
    // The status changes before the signal, so a handler already reads the resting state.
    setStatus(AnimationStatus::completed);
    emit opened();
  } else if (value_ <= 0) {
    setStatus(AnimationStatus::dismissed);
    emit dismissed();
  }
}

void ContainerTransition::refresh() {
  frame_ = containerFrame(value_, last_, current_, closed_, open_);
  emit frameChanged();
}

}  // namespace veyra::app::screens
