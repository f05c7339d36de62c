// The small native runner: the toolkit's application object, the app's entry in its order, then
// the event loop. The window set-up and the main window come from the desktop integration and
// the screens; until they are linked in, the entry runs without them.
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTimer>
#include <string>
#include <vector>

#include "app/account/panel_client.h"
#include "app/account/secure_store.h"
#include "app/controller/app_links.h"
#include "app/controller/app_paths.h"
#include "app/controller/app_startup.h"
#include "app/controller/core_handler.h"
#include "app/controller/global_state.h"
#include "app/controller/preferences_store.h"
#include "app/controller/window_handler.h"
#include "app/controller/xdg_autostart.h"

namespace {

using namespace veyra::app::controller;

QCoro::Task<> Enter(AppEntry entry) {
  co_await runAppEntry(GlobalState::instance(), std::move(entry));
}

}  // namespace

int main(int argc, char** argv) {
  // The binding, before any native channel; widgets for the tray's menu.
  QApplication app(argc, argv);
  const std::string home = AppPaths::instance().homeDirectory();
  QDir().mkpath(QString::fromStdString(home));
  const std::vector<std::string> args(argv + 1, argv + argc);

  // Links into the running App: a later process hands its arguments over and exits 0.
  const std::string linkSocket = home + "/" + kLinkSocketName;
  static LinkListener links;
  static LinkChannel channel(linkSocket);
  channel.onArguments = [](std::vector<std::string> received) {
    for (auto& a : received)
      if (a.rfind(std::string(kLinkScheme) + ":", 0) == 0) links.push(std::move(a));
  };
  channel.listen();
  channel.onArguments(args);
  static ProcessRunner runner;
  registerLinkScheme(runner, QCoreApplication::applicationFilePath().toStdString());
  // SIGTERM, SIGINT, SIGHUP and logout end the process; the full exit takes over once the
  // controller is linked in.
  static WindowExtChannel windowExt;
  windowExt.onCall = [](std::string_view method) {
    if (method == "shouldTerminate") QCoreApplication::quit();
  };
  static PreferencesStore store(home + "/" + std::string(kPreferencesFileName));
  static KeychainCredentialStore credentials;
  // The panel client over the same preferences and the secure store.
  static veyra::app::account::KeychainSecureStore secureStore(credentials);
  veyra::app::account::PanelClientOptions panel;
  panel.state = &GlobalState::instance();
  panel.preferences = &store;
  panel.secrets = &secureStore;
  panel.appVersion = QCoreApplication::applicationVersion().toStdString();
  veyra::app::account::PanelClient::install(std::move(panel));

  AppEntry entry;
  entry.startEngineLink = [] { return CoreHandler::instance().waitForCoreServer(); };
  entry.viewWidth = [] {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().width() * 1.0 : 0.0;  // logical pixels already
  };
  entry.home = home;
  entry.store = &store;
  entry.onAlreadyRunning = [linkSocket, args] { LinkChannel::forwardToRunning(linkSocket, args); };
  entry.json.credentials = &credentials;
#ifdef __APPLE__
  entry.macos = true;
#endif
  QTimer::singleShot(0, [entry]() mutable { Enter(std::move(entry)); });
  return app.exec();
}
