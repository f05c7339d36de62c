// The app's one window on a Linux desktop, and the window_ext calls: "taskbarCreated" when a
// tray host (the StatusNotifierWatcher) appears on the session bus, "shouldTerminate" on
// SIGTERM, SIGINT, SIGHUP or the session's logout.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/controller/app_startup.h"
#include "app/controller/render_pause.h"
#include "app/model/app_settings.h"

class QSocketNotifier;
class QDBusServiceWatcher;

namespace veyra::app::controller {

class WindowHandler final : public QObject {
 public:
  // `trayAvailable`: whether a tray host can show the window again; without one a hide
  // minimises instead, so the window stays reachable.
  WindowHandler(QWindow* window, RenderPause& pause, std::function<bool()> trayAvailable);
  ~WindowHandler() override;

  QCoro::Task<> showWindow();
  QCoro::Task<> hideMainWindow();
  // The window's left, top, width and height; none without a window.
  std::optional<model::WindowProps> bounds() const;

  // "close" (the close itself is refused), "focus", "blur", "minimize", "resized", "moved".
  std::function<void(std::string_view)> onEvent;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  RenderPause& pause_;
  std::function<bool()> trayAvailable_;
};

// The first set-up of the window: its size and minimum size; a window that may not be resized
// keeps its size. It is not shown. Closing is always refused by the WindowHandler.
class QuickWindowSetup final : public WindowSetup {
 public:
  explicit QuickWindowSetup(QWindow* window) : window_(window) {}
  QCoro::Task<> setUp(WindowOptions options) override;

 private:
  QPointer<QWindow> window_;
};

class WindowExtChannel final : public QObject {
 public:
  // `bus`: where the tray host is watched for; the session bus when none.
  explicit WindowExtChannel(std::optional<QDBusConnection> bus = std::nullopt);
  ~WindowExtChannel() override;

  // "taskbarCreated" or "shouldTerminate".
  std::function<void(std::string_view)> onCall;

 private:
  std::unique_ptr<QSocketNotifier> signals_;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
};

}  // namespace veyra::app::controller
