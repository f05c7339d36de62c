/*
 * Runs queued toasts through Idle, Showing and Hiding, with one timer slot driving each step.
 * ShowNext() and Hide() start each other by timer until the queue is empty.
 */
#include "app/screens/widgets/toast_state.h"

#include <QQmlEngine>

#include "app/controller/global_state.h"

namespace veyra::app::screens {

ToastState::ToastState(controller::Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {}

ToastState* ToastState::instance() {
  static ToastState* toast = new ToastState(controller::GlobalState::instance().clock());
  return toast;
}

ToastState* ToastState::create(QQmlEngine*, QJSEngine*) {
  ToastState* t = instance();
  QQmlEngine::setObjectOwnership(t, QQmlEngine::CppOwnership);
  return t;
}

// While a toast is hiding, queueing is enough: the running timer will call ShowNext().
void ToastState::showToast(const QString& text) {
  queue_.push_back(text);
  if (phase_ == Phase::Showing) Hide();
  else if (phase_ == Phase::Idle) ShowNext();
}

void ToastState::ShowNext() {
  if (queue_.empty()) {
    phase_ = Phase::Idle;
    timer_.reset();
    emit changed();
    return;
  }
  // Kept through Hiding, so the view still has the text while the bar moves out.
  text_ = queue_.front();
  queue_.pop_front();
  phase_ = Phase::Showing;
  timer_ = clock_.Start(kShow, [this] { Hide(); });
  emit changed();
}

void ToastState::Hide() {
  phase_ = Phase::Hiding;
  timer_ = clock_.Start(kMotion, [this] { ShowNext(); });
  emit changed();
}

}  // namespace veyra::app::screens
