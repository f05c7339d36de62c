// The app's root element: the two periodic timers, the app controller and the view controller,
// the service layers around the view (window, tray, system proxy, lifecycle and brightness,
// engine messages, connectivity, the theme and language of the root), its disposal, and the
// loading of Main.qml into the prepared window.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/controller/core_message_listener.h"
#include "app/controller/derived_providers.h"
#include "app/controller/desktop_shell.h"
#include "app/controller/navigation.h"
#include "app/screens/app_root.h"
#include "app/screens/connectivity_watcher.h"
#include "app/screens/proxies_model.h"
#include "app/screens/view_controller.h"

class QQuickWindow;
class QQmlEngine;

namespace veyra::app::screens {

struct MainWindowDeps {
  controller::GlobalState* state = nullptr;
  controller::ControllerDeps controller;  // its navigation is the main window's
  controller::MessageDispatcher* dispatcher = nullptr;  // the process's when none
  std::function<QCoro::Task<>()> autoUpdateProfiles;
  // The desktop layers; a layer without its part is left out.
  controller::WindowHandler* window = nullptr;
  controller::WindowExtChannel* windowExt = nullptr;
  controller::SystemTray* tray = nullptr;
  controller::LaunchAtLogin* launchAtLogin = nullptr;
  controller::LinkListener* links = nullptr;
  ConnectivityWatcher::Stream connectivity = ConnectivityWatcher::platformStream();
  bool hideTitleBar = false;  // WindowOptions.hideTitleBar
  double textScaleFactor = 1.0;
  // The sign-in start-up and its hand-over to the home page (the account's); without them the
  // root goes home at once through the stand-in steps (window, tray, home route, initApp, link
  // listener).
  std::function<void()> initLoginPage;
  std::function<void()> enterHome;
  // The stand-in's steps after sign-in, and the profile link's confirmation.
  std::function<QCoro::Task<>()> initApp;
  std::function<void(std::string url)> confirmProfileLink;
};

class MainWindow final : public QObject {
 public:
  static constexpr controller::Millis kGroupRefresh{20000};
  static constexpr controller::Millis kProfileUpdate{1200000};

  // Starts in order: the group refresh timer, the profile update timer, the app controller,
  // the view controller; then the layers.
  explicit MainWindow(MainWindowDeps deps);
  ~MainWindow() override;

  // disposeMainWindow: the link subscription, the timers, the engine link's server and socket
  // file, the preferences, then the full exit; each step awaited.
  QCoro::Task<> dispose();

  controller::AppController& controller() { return *controller_; }
  controller::Navigation& navigation() { return *navigation_; }
  controller::DerivedProviders& derived() { return *derived_; }
  controller::ProxiesController& proxies() { return *proxies_; }
  controller::CoreMessageListener& listener() { return *listener_; }
  AppRoot& root() { return *root_; }
  ScreenViewController& viewController() { return *view_; }
  controller::DesktopShell* shell() { return shell_.get(); }

  // The root's theme and language from the settings, now.
  void applyTheme();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ArmGroupRefresh();
  void ArmProfileUpdate();
  QCoro::Task<> RunProfileUpdate();
  void ReadBrightness();
  void EnterHome();

  MainWindowDeps deps_;
  controller::GlobalState& state_;
  std::unique_ptr<controller::Timer> groupTimer_;
  std::unique_ptr<controller::Timer> profileTimer_;
  std::unique_ptr<controller::Navigation> navigation_;
  std::unique_ptr<controller::AppController> controller_;
  std::unique_ptr<ScreenViewController> view_;
  std::unique_ptr<controller::CoreMessageListener> listener_;
  std::unique_ptr<controller::DerivedProviders> derived_;
  std::unique_ptr<controller::ProxiesController> proxies_;
  std::unique_ptr<controller::UpdateNodesButton> nodes_;
  ProxiesContext proxiesContext_;
  std::unique_ptr<controller::DesktopShell> shell_;
  std::unique_ptr<controller::TrayHolder> trayHolder_;
  std::unique_ptr<controller::SystemProxyHolder> systemProxyHolder_;
  std::unique_ptr<controller::AutoLaunchHolder> autoLaunchHolder_;
  std::unique_ptr<ConnectivityWatcher> connectivity_;
  std::unique_ptr<AppRoot> root_;
  std::vector<std::function<void()>> unlisten_;
  std::optional<std::string> loadedLocale_;
  bool localeLoaded_ = false;
  model::ColorSchemes lastSchemes_;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Loads Main.qml (its qrc URL) into `window` (set up by QuickWindowSetup) with `engine`, makes
// a QuickFrameSource the render pause's frame source and titles the window. False with the
// errors logged when the view cannot be made.
bool runMainWindow(QQuickWindow* window, QQmlEngine* engine, MainWindow& main);

}  // namespace veyra::app::screens
