// The App's one exported entry, called by the runner: the toolkit's application object, the
// app's entry in its order (engine link, settings, lock, window set-up, proxy override, main
// window), then the event loop.
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QDir>
#include <QNetworkProxyFactory>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "app/account/panel_client.h"
#include "app/account/secure_store.h"
#include "app/controller/app_links.h"
#include "app/controller/app_paths.h"
#include "app/controller/app_startup.h"
#include "app/controller/core_authorizer.h"
#include "app/controller/core_handler.h"
#include "app/controller/global_state.h"
#include "app/controller/http_proxy.h"
#include "app/controller/linux_system_proxy.h"
#include "app/controller/preferences_store.h"
#include "app/controller/profiles.h"
#include "app/controller/restart_core.h"
#include "app/controller/tray_menu.h"
#include "app/controller/widget_dialogs.h"
#include "app/controller/window_handler.h"
#include "app/controller/xdg_autostart.h"
#include "app/model/preferences.h"
#include "app/screens/main_window.h"
#include "app/screens/no_sign_in_account.h"
#include "app/screens/tests/screens_plugins.h"
#include "app/screens/widgets/dialog_host.h"

namespace {

using namespace veyra::app::controller;
using namespace veyra::app::screens;

constexpr const char* kAppVersion = "1.0.0";

QCoro::Task<> Enter(AppEntry entry) {
  co_await runAppEntry(GlobalState::instance(), std::move(entry));
}

// What lives as long as the process once the entry has run.
struct App {
  explicit App(std::string home) : home(std::move(home)), store(this->home + "/" + std::string(kPreferencesFileName)) {}
  std::string home;
  PreferencesStore store;
  KeychainCredentialStore credentials;
  ControllerSecret controllerSecret{&credentials};
  veyra::app::account::KeychainSecureStore secureStore{credentials};
  ProcessRunner runner;
  LinkListener links;
  std::unique_ptr<LinkChannel> channel;
  WindowExtChannel windowExt;
  QQuickWindow window;
  QuickWindowSetup windowSetup{&window};
  std::unique_ptr<WindowHandler> windowHandler;
  std::unique_ptr<SystemTray> tray;
  std::unique_ptr<LinuxSystemProxy> systemProxy;
  std::unique_ptr<XdgLaunchAtLogin> launchAtLogin;
  WidgetSaveFileDialog saveDialog;
  NoSignInAccount account;
  std::unique_ptr<ProfileController> profiles;
  std::unique_ptr<AppStartup> startup;
  std::unique_ptr<MainWindow> main;
  QQmlEngine engine;
};

void RunMainWindow(App& app) {
  GlobalState& state = GlobalState::instance();
  CoreHandler& core = CoreHandler::instance();
  AppDialogs& dialogs = DialogHost::instance()->appDialogs();
  veyra::app::model::JsonContext json;
  json.credentials = &app.credentials;

  ControllerDeps deps;
  deps.core = &core;
  deps.dialogs = &dialogs;
  deps.profiles = appProfileContext(state, core, app.home, kAppVersion);
  deps.appVersion = kAppVersion;
  deps.store = &app.store;
  deps.account = &app.account;
  deps.saveDialog = &app.saveDialog;
  deps.authorizeCoreHelper = [&app] { return authorizeCoreHelper(app.runner, coreExecutablePath()); };
  deps.systemProxy = app.systemProxy.get();
  deps.hideWindow = [&app] { return app.windowHandler->hideMainWindow(); };
  deps.exitProcess = [](int status) { QCoreApplication::exit(status); };
  deps.controllerSecret = &app.controllerSecret;

  app.profiles = std::make_unique<ProfileController>(state, deps.profiles, dialogs);
  InitAppSteps steps;
  steps.store = &app.store;
  steps.dialogs = &dialogs;
  steps.quit = [&app] { app.main->controller().fullExit(); };
  steps.setRunning = [&app](bool start) { return app.main->controller().setRunning(start); };
  steps.setLaunchAtLogin = [&app](bool on) { app.launchAtLogin->setLaunchAtLogin(on); };
  steps.autoUpdateProfiles = [&app] { app.profiles->autoUpdateProfiles(); };
  steps.showOrHideWindow = [&app](bool silent) {
    if (silent)
      app.windowHandler->hideMainWindow();
    else
      app.windowHandler->showWindow();
  };
  steps.assets = appAssetReader();
  app.startup = std::make_unique<AppStartup>(state, core, app.home, steps);
  // A lost engine: a new one, its set-up and the current profile applied again; after the
  // give-up the proxy is stopped (the notice comes from the link).
  RestartSteps restart;
  restart.initCore = [&app] { return app.startup->initCore(); };
  restart.isRunning = [&state] { return state.providers().runTimeProvider.Read().has_value(); };
  restart.loop = &state.loop();
  deps.restartCore = [restart] { return restartCore(CoreService::instance(), restart); };
  installEngineRestart(CoreService::instance(), restart,
                       [&app] { app.main->controller().setRunning(false); });

  MainWindowDeps m;
  m.state = &state;
  m.controller = deps;
  m.autoUpdateProfiles = [&app] { return app.profiles->autoUpdateProfiles(); };
  m.window = app.windowHandler.get();
  m.windowExt = &app.windowExt;
  m.tray = app.tray.get();
  m.launchAtLogin = app.launchAtLogin.get();
  m.links = &app.links;
  m.hideTitleBar = windowOptionsFor(operatingSystemMajorVersion(), false).hideTitleBar;
  if (QScreen* screen = QGuiApplication::primaryScreen())
    m.textScaleFactor = screen->logicalDotsPerInch() / 96.0;
  m.initApp = [&app] { return app.startup->initApp(); };
  m.confirmProfileLink = [&app](std::string url) { app.profiles->confirmProfileLink(std::move(url)); };
  app.main = std::make_unique<MainWindow>(std::move(m));
  app.main->controller().onSavePreferences = [&app, json] {
    veyra::app::model::saveConfig(app.store, GlobalState::instance().config(), json);
  };
  app.profiles->navigateToProfiles = [&app] { app.main->controller().toProfiles(); };
  if (!runMainWindow(&app.window, &app.engine, *app.main)) QCoreApplication::exit(1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int veyra_app_main(int argc, char** argv) {
  PrepareQmlEnvironment();
  // The binding, before any native channel; widgets for the tray's menu.
  QApplication qapp(argc, argv);
  PrepareQmlEnvironment();
  const std::string home = AppPaths::instance().homeDirectory();
  QDir().mkpath(QString::fromStdString(home));
  const std::vector<std::string> args(argv + 1, argv + argc);
  static App* app = new App(home);  // lives as long as the process

  // Links into the running App: a later process hands its arguments over and exits 0.
  const std::string linkSocket = home + "/" + kLinkSocketName;
  app->channel = std::make_unique<LinkChannel>(linkSocket);
  app->channel->onArguments = [](std::vector<std::string> received) {
    for (auto& a : received)
      if (a.rfind(std::string(kLinkScheme) + ":", 0) == 0) app->links.push(std::move(a));
  };
  app->channel->listen();
  app->channel->onArguments(args);
  registerLinkScheme(app->runner, QCoreApplication::applicationFilePath().toStdString());
  // SIGTERM, SIGINT, SIGHUP and logout end the process; the main window's shell takes over.
  app->windowExt.onCall = [](std::string_view method) {
    if (method == "shouldTerminate") QCoreApplication::quit();
  };
  GlobalState& state = GlobalState::instance();
  // The panel client over the same preferences and the secure store.
  veyra::app::account::PanelClientOptions panel;
  panel.state = &state;
  panel.preferences = &app->store;
  panel.secrets = &app->secureStore;
  panel.appVersion = kAppVersion;
  veyra::app::account::PanelClient::install(std::move(panel));
  app->windowHandler = std::make_unique<WindowHandler>(&app->window, state.renderPause(),
                                                       [] { return SystemTray::available(); });
  if (SystemTray::available()) app->tray = std::make_unique<SystemTray>(trayIconPath());
  app->systemProxy =
      std::make_unique<LinuxSystemProxy>(LinuxSystemProxy::optionsFor(&app->runner, home));
  app->launchAtLogin = std::make_unique<XdgLaunchAtLogin>(
      QCoreApplication::applicationFilePath().toStdString());

  AppEntry entry;
  entry.startEngineLink = [] { return CoreHandler::instance().waitForCoreServer(); };
  entry.viewWidth = [] { return 420.0; };  // the window's width until the first layout
  entry.home = home;
  entry.store = &app->store;
  entry.window = &app->windowSetup;
  entry.installHttpProxyOverride = [&state] {
    QNetworkProxyFactory::setApplicationProxyFactory(new AppProxyFactory(state));
  };
  entry.onAlreadyRunning = [linkSocket, args] { LinkChannel::forwardToRunning(linkSocket, args); };
  entry.json.credentials = &app->credentials;
  entry.runMainWindow = [] { RunMainWindow(*app); };
#ifdef __APPLE__
  entry.macos = true;
#endif
  QTimer::singleShot(0, [entry]() mutable { Enter(std::move(entry)); });
  return qapp.exec();
}
