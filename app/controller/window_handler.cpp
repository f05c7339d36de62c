/*
 * Ties the window to the render pause and an event callback, gives it its first size, and turns
 * process signals, logout and a tray host's arrival into named calls. Window events reach onEvent
 * through an event filter. Signals travel from the handler through a socket pair to a notifier,
 * which runs onCall on the Qt event loop. The socket pair belongs to the process and outlives a
 * WindowExtChannel, while the signal handlers go back to default with the channel's destructor.
 */
#include "app/controller/window_handler.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QEvent>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>

namespace veyra::app::controller {

namespace {

int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed, so it writes one byte
// and leaves the rest to the notifier.
void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

WindowHandler::WindowHandler(QWindow* window, RenderPause& pause,
                             std::function<bool()> trayAvailable)
    : window_(window), pause_(pause), trayAvailable_(std::move(trayAvailable)) {
  if (window_) window_->installEventFilter(this);
}

WindowHandler::~WindowHandler() {
  if (window_) window_->removeEventFilter(this);
}

QCoro::Task<> WindowHandler::showWindow() {
  // Rendering resumes even when the window is gone, so this comes before the null check.
  pause_.cancelPauseAndResume();
  if (!window_) co_return;
  if (window_->windowState() & Qt::WindowMinimized)
    window_->showNormal();
  else
    window_->show();
  window_->raise();
  window_->requestActivate();
  co_return;
}

QCoro::Task<> WindowHandler::hideMainWindow() {
  pause_.scheduleRenderPause();
  if (!window_) co_return;
  // A hidden window leaves the task bar; without a tray nothing could bring it back.
  if (!trayAvailable_ || trayAvailable_())
    window_->hide();
  else
    window_->showMinimized();
  co_return;
}

std::optional<model::WindowProps> WindowHandler::bounds() const {
  if (!window_) return std::nullopt;
  // geometry() leaves out the window frame, so the position is that of the content area.
  const QRect g = window_->geometry();
  model::WindowProps props;
  props.left = g.x();
  props.top = g.y();
  props.width = g.width();
  props.height = g.height();
  return props;
}

bool WindowHandler::eventFilter(QObject* watched, QEvent* event) {
  // Until onEvent is set, everything passes through, a close request included.
  if (watched != window_ || !onEvent) return false;
  switch (event->type()) {
    case QEvent::Close:
      event->ignore();
      onEvent("close");
      return true;
    case QEvent::FocusIn:
      onEvent("focus");
      break;
    case QEvent::FocusOut:
      onEvent("blur");
      break;
    case QEvent::Resize:
      onEvent("resized");
      break;
    case QEvent::Move:
      onEvent("moved");
      break;
    case QEvent::WindowStateChange:
      // Leaving the minimised state also raises this event but is not reported.
      if (window_->windowState() & Qt::WindowMinimized) onEvent("minimize");
      break;
    default:
      break;
  }
  return false;
}

QCoro::Task<> QuickWindowSetup::setUp(WindowOptions options) {
  if (!window_) co_return;
  const QSize size(options.width, options.height);
  window_->resize(size);
  // A fixed window gets equal limits: 800 by 600 becomes both minimum and maximum. A resizable one
  // gets only the minimum.
  window_->setMinimumSize(options.resizable ? QSize(options.minWidth, options.minHeight) : size);
  if (!options.resizable) window_->setMaximumSize(size);
  // A title bar hidden with the buttons kept has no form on Linux desktops: it stays.
  co_return;
}

WindowExtChannel::WindowExtChannel(std::optional<QDBusConnection> watched) {
  // Made once per process; a later channel finds the descriptors set and reuses them. The write
  // end is non-blocking so that a full buffer cannot hang the signal handler.
  if (g_signalPipe[0] < 0 &&
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0)
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  if (g_signalPipe[0] >= 0) {
    signals_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    connect(signals_.get(), &QSocketNotifier::activated, this, [this] {
      char buffer[16];
      // Takes up to 16 waiting bytes at once, so signals in quick succession may end in a single
      // call.
      [[maybe_unused]] auto n = ::read(g_signalPipe[0], buffer, sizeof(buffer));
      if (onCall) onCall("shouldTerminate");
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Lets interrupted system calls such as read resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  }
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      if (onCall) onCall("shouldTerminate");
    });
  }
  QDBusConnection bus = watched ? *watched : QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // Reports only later registrations; a host already on the bus at this point raises no call.
    watcher_ = std::make_unique<QDBusServiceWatcher>("org.kde.StatusNotifierWatcher", bus,
                                                     QDBusServiceWatcher::WatchForRegistration);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] {
      if (onCall) onCall("taskbarCreated");
    });
  }
}

WindowExtChannel::~WindowExtChannel() {
  struct sigaction action {};
  // With the default action back, a later signal ends the process instead of writing a byte that
  // no notifier reads.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
}

}  // namespace veyra::app::controller
