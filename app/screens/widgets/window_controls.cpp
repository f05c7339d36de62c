/*
 * Keeps the maximised and on-top flags for a window header and passes its actions to a port.
 * Setting a window or port leads to askPort(), which copies the port's answers into the flags.
 * After a toggle the kept flag leads and the port follows.
 */
#include "app/screens/widgets/window_controls.h"

#include <QTimer>

namespace veyra::app::screens {

// The QPointer turns null when the window is destroyed, so a port that outlives its window answers
// false and ignores actions.
bool QWindowControlsPort::isMaximized() const {
  return window_ && window_->visibility() == QWindow::Maximized;
}
bool QWindowControlsPort::isAlwaysOnTop() const {
  return window_ && window_->flags().testFlag(Qt::WindowStaysOnTopHint);
}
void QWindowControlsPort::startDragging() {
  if (window_) window_->startSystemMove();
}
void QWindowControlsPort::maximize() {
  if (window_) window_->showMaximized();
}
void QWindowControlsPort::restore() {
  if (window_) window_->showNormal();
}

WindowControls::WindowControls(QObject* parent) : QObject(parent) {}
WindowControls::~WindowControls() = default;

// A null window drops the port and leaves the flags as they are. The timer is bound to this
// object, so it cannot fire after destruction.
void WindowControls::setWindow(QWindow* window) {
  if (window == window_) return;
  window_ = window;
  port_ = window ? std::make_unique<QWindowControlsPort>(window) : nullptr;
  emit windowChanged();
  // The answers come later and only update the flags.
  QTimer::singleShot(0, this, &WindowControls::askPort);
}

void WindowControls::setPort(std::unique_ptr<WindowControlsPort> port) {
  port_ = std::move(port);
  toggled_ = false;
  askPort();
}

void WindowControls::askPort() {
  // A toggle before the answers came keeps its own flag.
  if (!port_ || toggled_) return;
  // Both are read before any signal, since a handler might replace the port.
  const bool max = port_->isMaximized(), top = port_->isAlwaysOnTop();
  if (max != maximized_) {
    maximized_ = max;
    emit maximizedChanged();
  }
  if (top != alwaysOnTop_) {
    alwaysOnTop_ = top;
    emit alwaysOnTopChanged();
  }
}

void WindowControls::startDrag() {
  if (port_) port_->startDragging();
}

// Without a port the flag still flips and signals.
void WindowControls::toggleMaximized() {
  toggled_ = true;
  maximized_ = !maximized_;
  emit maximizedChanged();
  if (!port_) return;
  if (maximized_)
    port_->maximize();
  else
    port_->restore();
}

bool WindowControls::headerShown(int osMajorVersion) {
#if defined(Q_OS_MACOS)
  return osMajorVersion > 10;
#else
  Q_UNUSED(osMajorVersion)
  return false;
#endif
}

}  // namespace veyra::app::screens
