/*
 * Builds the long-lived parts of the app around one shared state, keeps them connected, and loads
 * the QML view into a window. Parts are made so that what a later one points to already exists,
 * and the destructor lets go of users before what they use. Setting and brightness changes come in
 * through provider listeners and end in applyTheme. Work that can outlast the object, such as a
 * coroutine or a frame callback, holds a copy of `alive_` and checks it before touching members.
 * runMainWindow comes last, as it needs a finished MainWindow.
 */
#include "app/screens/main_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/controller/message_dispatcher.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/locale.h"
#include "app/model/utils.h"
#include "app/screens/root_theme.h"
#include "app/screens/settings/setting_rows.h"
#include "app/screens/widgets/dialog_host.h"
#include "app/screens/widgets/icon_sources.h"
#include "app/screens/widgets/texts.h"
#include "app/screens/widgets/theme.h"

namespace veyra::app::screens {

using namespace controller;

// `deps.state` must not be null, since it is dereferenced here. It is read from `deps_`, which is
// declared earlier and so already filled, because `deps` has been moved from.
MainWindow::MainWindow(MainWindowDeps deps) : deps_(std::move(deps)), state_(*deps_.state) {
  // The two timers, the app controller and the view controller, in this order.
  ArmGroupRefresh();
  ArmProfileUpdate();
  navigation_ = std::make_unique<Navigation>(state_);
  // Works on a copy so that the controller gets this window's navigation, whatever the caller put
  // there.
  ControllerDeps controllerDeps = deps_.controller;
  controllerDeps.navigation = navigation_.get();
  controller_ = std::make_unique<AppController>(state_, std::move(controllerDeps));
  // The state keeps a plain pointer; the destructor clears it before the controller goes.
  state_.setAppController(controller_.get());
  view_ = std::make_unique<ScreenViewController>(deps_.textScaleFactor);
  state_.setViewController(view_.get());

  // The engine messages' providers feed the tray and system-proxy states.
  MessageDispatcher& dispatcher =
      deps_.dispatcher ? *deps_.dispatcher : MessageDispatcher::instance();
  CoreHandler& core = deps_.controller.core ? *deps_.controller.core : CoreHandler::instance();
  listener_ = std::make_unique<CoreMessageListener>(state_, dispatcher, ListenerEngine::Of(core));
  derived_ = std::make_unique<DerivedProviders>(state_, listener_->derived(), [this] {
    return navigation_->currentNavigationsStateProvider.Read().value;
  });

  // 1. The window: its events, window_ext and the launch-at-login sync.
  shell_ = std::make_unique<DesktopShell>(DesktopShellParts{&state_, controller_.get(),
                                                            &derived_->trayStateProvider,
                                                            deps_.tray, deps_.window, deps_.links,
                                                            {}});
  if (deps_.window)
    deps_.window->onEvent = [this](std::string_view name) { shell_->onWindowEvent(name); };
  if (deps_.windowExt)
    deps_.windowExt->onCall = [this](std::string_view method) { shell_->onWindowExt(method); };
  if (deps_.launchAtLogin)
    autoLaunchHolder_ = std::make_unique<AutoLaunchHolder>(state_, deps_.launchAtLogin);
  // 2. The tray.
  if (deps_.tray)
    trayHolder_ = std::make_unique<TrayHolder>(derived_->trayStateProvider,
                                               [this] { shell_->updateTray(); });
  // 3. The system proxy.
  systemProxyHolder_ = std::make_unique<SystemProxyHolder>(derived_->proxyStateProvider,
                                                           deps_.controller.systemProxy);
  // 4. Lifecycle and brightness; the root view's hover handler calls AppRoot::hover.
  if (qGuiApp) {
    // With `this` as context, Qt drops the connection when the window is destroyed.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState s) { state_.renderPause().onAppLifecycleChanged(s); });
    qGuiApp->installEventFilter(this);
    // Sets the brightness once now, as the event filter reports later palette changes only.
    ReadBrightness();
  }
  // 6. Connectivity (5, the engine messages, is above).
  connectivity_ = std::make_unique<ConnectivityWatcher>(
      [this] {
        // What the coroutine needs is passed as parameters, which are copied into its frame;
        // captures would vanish with this temporary lambda at the first suspension. The window may
        // be gone when the address update ends, hence the check before the state is used.
        [](AppController* c, GlobalState* s, std::shared_ptr<bool> alive) -> QCoro::Task<> {
          co_await c->updateLocalIp();
          if (*alive) addCheckIpNum(*s);
        }(controller_.get(), &state_, alive_);
      },
      deps_.connectivity);

  // 7. The root, re-themed when the locale or the theme settings change.
  AppRootHooks hooks;
  hooks.initLoginPage = deps_.initLoginPage;
  hooks.enterHome = deps_.enterHome ? deps_.enterHome : [this] { EnterHome(); };
  hooks.textHeight = [this](const QString& style) { return view_->textHeight(style); };
  hooks.setRunning = [this](bool isStart) { controller_->setRunning(isStart); };
  hooks.isCurrentPage = [this](model::PageLabel label) {
    return &derived_->isCurrentPageProvider(label);
  };
  root_ = std::make_unique<AppRoot>(state_, *navigation_, std::move(hooks));
  root_->setHideTitleBar(deps_.hideTitleBar);
  AppRoot::install(root_.get());
  SettingRows::useControllerSecret(&controller_->controllerSecret());
  auto& p = state_.providers();
  // Subscribes a provider to applyTheme and stores the matching undo with its handle, for the
  // destructor to run.
  auto on = [this](auto& provider) {
    const int h = provider.Listen([this](const auto&, const auto&) { applyTheme(); });
    unlisten_.push_back([&provider, h] { provider.Unlisten(h); });
  };
  on(p.themeSettingProvider);
  on(p.appBrightnessProvider);
  on(p.appSchemesProvider);
  // This provider carries more than the locale, so other setting changes are filtered out here.
  const int h = p.appSettingProvider.Listen([this](const auto& previous, const auto& next) {
    if (previous.locale != next.locale) applyTheme();
  });
  unlisten_.push_back([&p, h] { p.appSettingProvider.Unlisten(h); });
  // A first pass for the settings already in place, without waiting for a change.
  applyTheme();
}

// `alive_` turns false before anything is torn down, so suspended work that resumes later stops at
// its check. The flag itself survives through the copies which that work holds.
MainWindow::~MainWindow() {
  *alive_ = false;
  // The secret belongs to the controller, so the setting rows must let go of it before the
  // controller is destroyed.
  SettingRows::useControllerSecret(nullptr);
  if (qGuiApp) qGuiApp->removeEventFilter(this);
  for (auto& drop : unlisten_) drop();
  root_.reset();
  connectivity_.reset();
  systemProxyHolder_.reset();
  trayHolder_.reset();
  autoLaunchHolder_.reset();
  // The window handler belongs to the caller and its callback uses `shell_`, so the callback is
  // removed before the shell.
  if (deps_.window) deps_.window->onEvent = nullptr;
  if (deps_.windowExt) deps_.windowExt->onCall = nullptr;
  shell_.reset();
  derived_.reset();
  listener_.reset();
  groupTimer_.reset();
  profileTimer_.reset();
  // Both pointers are cleared while their objects still exist, so the state does not hold a
  // dangling one.
  state_.setViewController(nullptr);
  state_.setAppController(nullptr);
  controller_.reset();
  navigation_.reset();
}

// A one-shot timer that is armed again from the frame callback, so refreshes do not pile up while
// nothing is drawn. If the timer fires at 20 s and the next frame comes at 50 s, the refresh is
// asked for at 50 s and the next timer ends at 70 s.
void MainWindow::ArmGroupRefresh() {
  groupTimer_ = state_.clock().Start(kGroupRefresh, [this, alive = alive_] {
    state_.renderPause().afterNextFrame([this, alive] {
      // `alive` has to be tested first: `disposed_` is a member and may be read only while the
      // object exists.
      if (!*alive || disposed_) return;
      listener_->updateGroupsDebounced();
      ArmGroupRefresh();
    });
  });
}

void MainWindow::ArmProfileUpdate() {
  profileTimer_ = state_.clock().Start(kProfileUpdate, [this] { RunProfileUpdate(); });
}

// The next wait starts when the run ends, so runs do not overlap. A first run from 1200 s to 1205
// s puts the second at 2405 s.
QCoro::Task<> MainWindow::RunProfileUpdate() {
  // A local copy, because `this` may be destroyed during the await and the member could not be
  // read then.
  auto alive = alive_;
  if (deps_.autoUpdateProfiles) co_await deps_.autoUpdateProfiles();
  if (*alive && !disposed_) ArmProfileUpdate();
}

QCoro::Task<> MainWindow::dispose() {
  if (disposed_) co_return;
  // Set before the first await, so a second call returns at once even while the first is still
  // under way, and a pending frame or update does not arm its timer again.
  disposed_ = true;
  auto alive = alive_;
  if (deps_.links) deps_.links->cancelLinkSubscription();
  groupTimer_.reset();
  profileTimer_.reset();
  if (deps_.controller.core) co_await deps_.controller.core->close();
  // The window may have been destroyed while the link was closing; `controller_` would be gone
  // with it.
  if (!*alive) co_return;
  controller_->savePreferences();
  co_await controller_->fullExit();
}

// A filter on the application object also sees events meant for other objects, so the target is
// checked. The event is passed on, not consumed.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) ReadBrightness();
  return QObject::eventFilter(watched, event);
}

void MainWindow::ReadBrightness() {
  // Qt 6.4 names no colour scheme: the palette's window colour tells.
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  state_.providers().appBrightnessProvider.Set(window.lightness() < 128 ? model::Brightness::dark
                                                                        : model::Brightness::light);
}

void MainWindow::applyTheme() {
  auto& p = state_.providers();
  // The platform offers no accent schemes on Linux; a change would be written after the frame.
  const model::ColorSchemes platform;
  if (!(platform == lastSchemes_)) {
    lastSchemes_ = platform;
    controller_->updateSystemColorSchemes(platform);
  }
  const auto& props = p.themeSettingProvider.Read();
  const bool dark = rootDark(props.themeMode, p.appBrightnessProvider.Read());
  Theme* theme = Theme::instance();
  theme->setDark(dark);
  theme->setScheme(rootScheme(props, p.appSchemesProvider.Read(), dark));
  const auto& locale = p.appSettingProvider.Read().locale;
  // The flag is needed besides the comparison: `loadedLocale_` starts empty, so a setting without
  // a value would look already loaded and the first load would be skipped. Theme changes leave
  // here and do not reload the texts.
  if (localeLoaded_ && locale == loadedLocale_) return;
  localeLoaded_ = true;
  loadedLocale_ = locale;
  // The setting's locale comes first, then the system's if that one gives none, and English if
  // neither can be read.
  auto chosen = l10n::localeFromString(locale);
  if (!chosen) chosen = l10n::localeFromString(QLocale::system().name().toStdString());
  l10n::loadAppLocalizations(chosen.value_or(l10n::Locale{"en", std::nullopt, std::nullopt}));
  // Has to follow the load, so that the texts are read again in the new language.
  Texts::instance()->reload();
}

void MainWindow::EnterHome() {
  // The sign-in start-up's ports: the window shown and the tray built, then the home route.
  if (deps_.window) deps_.window->showWindow();
  if (deps_.tray) shell_->updateTray();
  root_->routes()->replaceAll(QStringLiteral("home"));
  // Not awaited, so the link listener below starts while this may still be running.
  if (deps_.initApp) deps_.initApp();
  // Without a confirmation function an empty one stands in, so links are still listened for and
  // then ignored.
  shell_->initLinkListener(deps_.confirmProfileLink ? deps_.confirmProfileLink
                                                    : [](std::string) {});
}

bool runMainWindow(QQuickWindow* window, QQmlEngine* engine, MainWindow& main) {
  window->setTitle(main.root().title());
  main.root().attachWindow(window);
  engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  // Pictures by link come through the proxy override and one disk cache; the factory goes with
  // the engine, which does not own it.
  if (!engine->networkAccessManagerFactory()) {
    auto* icons = new IconNetwork(main.root().state(), IconNetwork::defaultCacheDirectory());
    engine->setNetworkAccessManagerFactory(icons);
    QObject::connect(engine, &QObject::destroyed, [icons] { delete icons; });
  }
  engine->setIncubationController(window->incubationController());
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Veyra/Screens/Main.qml")));
  QObject* object = component.create();
  auto* item = qobject_cast<QQuickItem*>(object);
  // Covers a failed load, where `object` is null and deleting it does nothing, and a root object
  // that is not a visual item, which has to be deleted here.
  if (!item) {
    for (const auto& e : component.errors()) model::appLog(e.toString().toStdString());
    delete object;
    return false;
  }
  // Two different parents: this one makes the window own the item, the next one puts it in the
  // scene so that it is drawn.
  item->setParent(window);
  item->setParentItem(window->contentItem());
  item->setSize(window->size());
  DialogHost::instance()->registerWindow(window, engine);
  // The size set above is a one-time copy, so these two keep the item as large as the window. With
  // the item as context they end when it is destroyed.
  QObject::connect(window, &QWindow::widthChanged, item, [item](int w) { item->setWidth(w); });
  QObject::connect(window, &QWindow::heightChanged, item, [item](int h) { item->setHeight(h); });
  return true;
}

}  // namespace veyra::app::screens
