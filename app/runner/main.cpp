// The small native runner: the toolkit's application object, the app's entry in its order, then
// the event loop. The window set-up and the main window come from the desktop integration and
// the screens; until they are linked in, the entry runs without them.
#include <qcoro/qcorotask.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "app/controller/app_paths.h"
#include "app/controller/app_startup.h"
#include "app/controller/core_handler.h"
#include "app/controller/global_state.h"
#include "app/controller/preferences_store.h"

namespace {

using namespace veyra::app::controller;

QCoro::Task<> Enter(AppEntry entry) {
  co_await runAppEntry(GlobalState::instance(), std::move(entry));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);  // the binding, before any native channel
  const std::string home = AppPaths::instance().homeDirectory();
  static PreferencesStore store(home + "/" + std::string(kPreferencesFileName));
  static KeychainCredentialStore credentials;

  AppEntry entry;
  entry.startEngineLink = [] { return CoreHandler::instance().waitForCoreServer(); };
  entry.viewWidth = [] {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().width() * 1.0 : 0.0;  // logical pixels already
  };
  entry.home = home;
  entry.store = &store;
  entry.json.credentials = &credentials;
#ifdef __APPLE__
  entry.macos = true;
#endif
  QTimer::singleShot(0, [entry]() mutable { Enter(std::move(entry)); });
  return app.exec();
}
