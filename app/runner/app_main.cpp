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

#include "app/account/login_bootstrap.h"
#include "app/account/qml/order_ports.h"
#include "app/account/qml/sign_in_ports.h"
#include "app/account/panel_account.h"
#include "app/account/panel_client.h"
#include "app/account/panel_discovery.h"
#include "app/account/secure_store.h"
#include "app/account/service_values.h"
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
#include "app/screens/tools_page.h"
#include "app/screens/tests/screens_plugins.h"
#include "app/screens/widgets/dialog_host.h"
#include "app/screens/widgets/links.h"

namespace {

using namespace veyra::app::controller;
using namespace veyra::app::screens;
namespace account = veyra::app::account;

constexpr const char* kAppVersion = "1.0.0";

// The entry is taken by value so that the coroutine's own frame holds its callbacks and strings
// across suspensions; by then the timer's lambda that started it may be gone.
QCoro::Task<> Enter(AppEntry entry) {
  co_await runAppEntry(GlobalState::instance(), std::move(entry));
}

// The version check's dialogs through the dialog host: the confirm dialog with the content's
// lines, and the one-button dialog.
class HostUpdateDialogs final : public account::UpdateDialogs {
 public:
  bool hasContext() const override { return DialogHost::instance()->hasContext(); }
  // Consent needs a result that is present, holds a value and converts to true; a dialog that ends
  // without one gives false. The unnamed last string is not used.
  QCoro::Task<bool> confirm(std::string title, std::vector<std::string> content,
                            std::string confirmText, std::string) override {
    QStringList lines;
    for (const auto& line : content) lines << QString::fromStdString(line);
    // The QPointer turns null if the request is deleted, where a plain pointer would dangle. The
    // lines become one text: {"a", "b"} is shown as a and b on two lines.
    QPointer<DialogRequest> request = DialogHost::instance()->showModernConfirmDialog(
        lines.join(QStringLiteral("\n")), QString::fromStdString(title),
        QString::fromStdString(confirmText), true);
    auto result = co_await DialogRequest::Wait(request);
    co_return result && *result && (*result)->toBool();
  }
  QCoro::Task<> inform(std::string title, std::string text, std::string confirmText) override {
    QPointer<DialogRequest> request = DialogHost::instance()->showModernConfirmDialog(
        QString::fromStdString(text), QString::fromStdString(title),
        QString::fromStdString(confirmText), false);
    co_await DialogRequest::Wait(request);
  }
};

// What lives as long as the process once the entry has run.
struct App {
  // Members are built in the order of their declaration, so home must stay above store. By the
  // time store is built the parameter has been moved from, which is why the path is made from
  // this->home.
  explicit App(std::string home) : home(std::move(home)), store(this->home + "/" + std::string(kPreferencesFileName)) {}
  std::string home;
  PreferencesStore store;
  KeychainCredentialStore credentials;
  // Holds the address of credentials and so must stay declared below it. The same order binds
  // secureStore to credentials and windowSetup to window.
  ControllerSecret controllerSecret{&credentials};
  veyra::app::account::KeychainSecureStore secureStore{credentials};
  ProcessRunner runner;
  LinkListener links;
  // The pointers are filled in stages: channel, windowHandler, tray, systemProxy and launchAtLogin
  // before the event loop starts, the others in RunMainWindow. Code that runs between the stages
  // must not reach for the later ones.
  std::unique_ptr<LinkChannel> channel;
  WindowExtChannel windowExt;
  QQuickWindow window;
  QuickWindowSetup windowSetup{&window};
  std::unique_ptr<WindowHandler> windowHandler;
  std::unique_ptr<SystemTray> tray;
  std::unique_ptr<LinuxSystemProxy> systemProxy;
  std::unique_ptr<XdgLaunchAtLogin> launchAtLogin;
  WidgetSaveFileDialog saveDialog;
  account::DesktopUrlOpener opener;
  HostUpdateDialogs updateDialogs;
  std::unique_ptr<account::PanelAccount> account;
  std::unique_ptr<account::LoginBootstrap> login;
  std::unique_ptr<ProfileController> profiles;
  std::unique_ptr<AppStartup> startup;
  std::unique_ptr<MainWindow> main;
  QQmlEngine engine;
};

// Wires the parts to each other through callbacks. They capture app by reference, which stays
// valid because the App is never deleted, and they look up app.main when called, not when made.
// The main window is created near the end, so nothing before that may invoke a callback that uses
// it.
void RunMainWindow(App& app) {
  GlobalState& state = GlobalState::instance();
  CoreHandler& core = CoreHandler::instance();
  AppDialogs& dialogs = DialogHost::instance()->appDialogs();
  veyra::app::model::JsonContext json;
  json.credentials = &app.credentials;

  ControllerDeps deps;
  deps.core = &core;
  deps.dialogs = &dialogs;
  account::PanelClient& panel = account::PanelClient::instance();
  deps.profiles = appProfileContext(state, core, app.home, kAppVersion);
  // Subscription downloads and their updates reach a custom-domain panel.
  deps.profiles.prepareRequest = [&panel](QNetworkRequest r) { return panel.interceptPanelOnly(r); };
  deps.appVersion = kAppVersion;
  deps.store = &app.store;
  app.account = std::make_unique<account::PanelAccount>(panel);
  deps.account = app.account.get();
  deps.saveDialog = &app.saveDialog;
  deps.authorizeCoreHelper = [&app] { return authorizeCoreHelper(app.runner, coreExecutablePath()); };
  deps.systemProxy = app.systemProxy.get();
  deps.hideWindow = [&app] { return app.windowHandler->hideMainWindow(); };
  deps.exitProcess = [](int status) { QCoreApplication::exit(status); };
  deps.controllerSecret = &app.controllerSecret;

  // The common sites' official site: the guest configuration's app_url and the panel's switch.
  veyra::app::screens::toolsPorts().panelClientProvider = [&panel] {
    // Both configurations are looked up at each call, so values that arrive later are picked up. A
    // missing guest configuration, bootstrap configuration or uiControl leaves that field at its
    // default.
    veyra::app::screens::OfficialSite site;
    if (const auto& guest = panel.guestConfig())
      site.appUrl = QString::fromStdString(account::utf8FromByteChars(guest->appUrl));
    if (const auto& config = panel.bootstrapConfig(); config && config->uiControl)
      site.goWebsite = config->uiControl->goWebsite;
    return site;
  };
  app.profiles = std::make_unique<ProfileController>(state, deps.profiles, dialogs);
  InitAppSteps steps;
  steps.store = &app.store;
  steps.dialogs = &dialogs;
  steps.quit = [&app] { app.main->controller().fullExit(); };
  steps.setRunning = [&app](bool start) { return app.main->controller().setRunning(start); };
  steps.importSubscription = [&app] {
    account::importSubscription(*app.account, app.main->controller());
  };
  steps.checkClock = [&state] {
    account::checkClock({&state, account::ServiceValues::current().timeService},
                        DialogHost::instance()->modernDialog());
  };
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
  // Must be set before deps is copied into m.controller below, or the main window's copy would
  // lack it. The lambda copies restart, because the local ends with this function while the
  // callback is called later.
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
  // 96 dots per inch is a scale of 1.0, so a screen reporting 120 gives 1.25. Without a primary
  // screen the default factor stays.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    m.textScaleFactor = screen->logicalDotsPerInch() / 96.0;
  m.initApp = [&app] { return app.startup->initApp(); };
  // The sign-in start-up over the root, the shell and the dialog layer.
  account::LoginBootstrapOptions login;
  login.client = &panel;
  login.selector = &account::PanelDomainSelector::instance();
  login.update = {&panel, &app.updateDialogs, &app.opener, kAppVersion,
                  account::ServiceValues::current().updatePlatformKey};
  login.ports.showWindow = [&app] { return app.windowHandler->showWindow(); };
  login.ports.updateTray = [&app] {
    if (app.tray) app.main->shell()->updateTray();
  };
  login.ports.mounted = [&app] { return app.main->root().loginMounted(); };
  login.ports.showToast = [](std::string text) {
    DialogHost::instance()->showToast(QString::fromStdString(text));
  };
  login.ports.startWatch = [&app] { return app.main->controller().startSubscriptionWatchAndWait(); };
  login.ports.replaceWithHome = [&app] {
    app.main->root().routes()->replaceAll(QStringLiteral("home"));
  };
  login.ports.initApp = [&app] { return app.startup->initApp(); };
  login.ports.initLinkListener = [&app] {
    app.main->shell()->initLinkListener(
        [&app](std::string url) { app.profiles->confirmProfileLink(std::move(url)); });
  };
  // Comes before the sign-in ports, which take the raw pointer, and before the main window, whose
  // initLoginPage and enterHome callbacks go through app.login. The options are moved from here
  // and must not be used afterwards.
  app.login = std::make_unique<account::LoginBootstrap>(std::move(login));
  account::SignInPagePorts& signIn = account::signInPagePorts();
  signIn.client = &panel;
  signIn.bootstrap = app.login.get();
  // Without a page controller the home pages are not up, so there is no page to switch and the
  // call does nothing.
  signIn.toFirstPage = [&app] {
    if (app.main->navigation().homePageController()) app.main->navigation().toPage(0);
  };
  signIn.replaceWithLogin = [&app] {
    app.main->root().routes()->replaceAll(QStringLiteral("login"));
  };
  // The tools page's sign-out, after its confirmation has closed.
  veyra::app::screens::toolsPorts().logout = [&app] {
    account::signInLogout([] {}, [&app] { return app.main != nullptr; });
  };
  m.initLoginPage = [&app] { app.login->initLoginPage(); };
  m.enterHome = [&app] { app.login->enterHome(); };
  m.confirmProfileLink = [&app](std::string url) { app.profiles->confirmProfileLink(std::move(url)); };
  app.main = std::make_unique<MainWindow>(std::move(m));
  // json is copied into the callback because the local ends with this function. The configuration
  // is read at the moment of saving, so the latest one is written.
  app.main->controller().onSavePreferences = [&app, json] {
    veyra::app::model::saveConfig(app.store, GlobalState::instance().config(), json);
  };
  app.profiles->navigateToProfiles = [&app] { app.main->controller().toProfiles(); };
  account::orderPagePorts().checkSubscription = [&app]() -> QCoro::Task<> {
    co_await app.main->controller().checkSubscription();
  };
  // QCoreApplication::exit acts only on a running event loop. That holds here because the entry is
  // started from a timer, so a failed window makes the process return 1.
  if (!runMainWindow(&app.window, &app.engine, *app.main)) QCoreApplication::exit(1);
}

}  // namespace

// C linkage gives the symbol the plain name the runner declares, and default visibility exports it
// even from a library built with hidden symbols. The body creates the long-lived App, installs the
// shared services that RunMainWindow later relies on, then queues the entry and enters the loop.
extern "C" __attribute__((visibility("default"))) int veyra_app_main(int argc, char** argv) {
  PrepareQmlEnvironment();
  // The binding, before any native channel; widgets for the tray's menu.
  QApplication qapp(argc, argv);
  PrepareQmlEnvironment();
  const std::string home = AppPaths::instance().homeDirectory();
  // Creates missing parent folders too and succeeds when the folder exists. It runs first because
  // the preferences file and the link socket are both placed under it.
  QDir().mkpath(QString::fromStdString(home));
  // Read after QApplication is constructed, which removes the options Qt recognises from argc and
  // argv. Started with "-style fusion" and a link, the App sees the link alone; the program name
  // is skipped.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Being static, the pointer can be used in the lambdas below without a capture. The App is never
  // deleted, so its window and engine are not destroyed at exit, when qapp is already gone.
  static App* app = new App(home);  // lives as long as the process

  // Links into the running App: a later process hands its arguments over and exits 0.
  const std::string linkSocket = home + "/" + kLinkSocketName;
  app->channel = std::make_unique<LinkChannel>(linkSocket);
  // Set before listen, so that arguments from another process cannot arrive while there is no
  // handler.
  app->channel->onArguments = [](std::vector<std::string> received) {
    // rfind with position 0 matches only at the start, and the colon is part of the prefix: for a
    // scheme "abc", "abc:x" is kept while "abcd:x" and "--abc:x" are dropped.
    for (auto& a : received)
      if (a.rfind(std::string(kLinkScheme) + ":", 0) == 0) app->links.push(std::move(a));
  };
  app->channel->listen();
  // This process's own arguments pass the same filter, so a link on the command line is queued
  // like one handed over.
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
  // Must come before the entry runs, since RunMainWindow fetches PanelClient::instance(). The
  // options carry raw pointers into the App, which outlives their use.
  veyra::app::account::PanelClient::install(std::move(panel));
  // Links opened from the screens go through the account's opener (web links only).
  Links::instance()->setOpener([](const QUrl& url) {
    // Returning false reports that the link was refused and nothing was opened.
    if (!app->opener.canOpen(url)) return false;
    app->opener.open(url);
    return true;
  });
  app->windowHandler = std::make_unique<WindowHandler>(&app->window, state.renderPause(),
                                                       [] { return SystemTray::available(); });
  // Stays null on desktops without a system tray; the sign-in's updateTray port checks for that
  // before it touches the shell.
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
    // Qt takes ownership of the factory, so it is created with new and not deleted here.
    QNetworkProxyFactory::setApplicationProxyFactory(new AppProxyFactory(state));
  };
  // Forwards the whole argument list; the running process picks the links out in its onArguments.
  entry.onAlreadyRunning = [linkSocket, args] { LinkChannel::forwardToRunning(linkSocket, args); };
  entry.json.credentials = &app->credentials;
  entry.runMainWindow = [] { RunMainWindow(*app); };
#ifdef __APPLE__
  entry.macos = true;
#endif
  // A zero timer fires once the loop runs, so the entry's coroutine always starts inside it. The
  // lambda is mutable so that its copy of the entry can be moved out, which is fine for a single
  // shot.
  QTimer::singleShot(0, [entry]() mutable { Enter(std::move(entry)); });
  // Returns the status given to QCoreApplication::exit: 0 after quit, 1 when the main window could
  // not be shown.
  return qapp.exec();
}
