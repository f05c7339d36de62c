// The app's entry and its start-up: the single-instance lock, the first window set-up, the geo
// data files, and the controller's set-up after sign-in (engine state, "initVorne", the first
// apply, auto-run and the steps the account and the desktop integration supply).
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/controller/app_dialogs.h"
#include "app/controller/core_handler.h"
#include "app/controller/global_state.h"
#include "app/controller/preferences_store.h"

namespace veyra::app::controller {

inline constexpr std::string_view kLockFileName = "veyra.lock";
inline constexpr std::array<std::string_view, 4> kGeoFiles = {"geoip.nimbdb", "GeoIP.dat",
                                                              "GeoSite.dat", "ASN.mmdb"};

// Makes the home directory, then takes an exclusive, non-waiting lock on "veyra.lock" in it;
// the handle stays open for the life of the process. False on any failure.
bool ensureSingleInstance(const std::string& home);
// Drops the lock (tests; the process's own lock goes with the process).
void releaseSingleInstance();

// The bytes of the asset "assets/data/<name>", none when it cannot be read.
using AssetReader = std::function<std::optional<QByteArray>(std::string_view name)>;
// Assets under "assets/data" beside the executable.
AssetReader appAssetReader();

// Copies every geo file missing from `home`, each through a synced temporary file renamed into
// place; false with a logged reason on the first failure.
bool copyGeoFiles(const std::string& home, const AssetReader& assets);

// The operating system's major version (Linux: the kernel's).
std::int64_t operatingSystemMajorVersion();

// What the window set-up asks of the window manager.
struct WindowOptions {
  int width = 420, height = 700;
  int minWidth = 380, minHeight = 500;
  bool resizable = false;
  bool hideTitleBar = false;  // with the window buttons kept
  bool preventClose = true;
};
// macOS from 11 on hides its title bar; Linux and Windows keep theirs.
WindowOptions windowOptionsFor(std::int64_t osMajorVersion, bool macos);

// The window manager, filled by the desktop integration.
class WindowSetup {
 public:
  virtual ~WindowSetup() = default;
  // Initialises the manager and applies `options` once the window is ready; it is not shown.
  virtual QCoro::Task<> setUp(WindowOptions options) = 0;
};

// What the controller's set-up after sign-in uses besides the engine; hooks left empty are
// skipped.
struct InitAppSteps {
  PreferencesStore* store = nullptr;
  AppDialogs* dialogs = nullptr;
  std::function<void()> quit;                       // the full exit
  std::function<QCoro::Task<>(bool)> setRunning;    // the controller's start or stop
  std::function<void()> importSubscription;         // the account's usable subscription
  std::function<void()> checkClock;                 // the account's time check
  std::function<void(bool)> setLaunchAtLogin;
  std::function<void()> autoUpdateProfiles;
  std::function<void(bool silent)> showOrHideWindow;
  AssetReader assets;
  std::function<void(int)> exit = [](int status) { std::exit(status); };
};

class AppStartup {
 public:
  AppStartup(GlobalState& state, CoreHandler& core, std::string home, InitAppSteps steps)
      : state_(state), core_(core), home_(std::move(home)), steps_(std::move(steps)) {}

  // Geo files, then "initVorne" with the home directory; a failed copy ends the process with
  // status 1.
  QCoro::Task<bool> initVorne();
  // "getIsInit"; a fresh engine gets "setState" and initVorne; then the first apply.
  QCoro::Task<> initCore();
  // Starts the proxy when it already runs or auto-run is on; else stops and re-checks the IP.
  QCoro::Task<> autoRunOnStart();
  // The whole set-up after sign-in, in order.
  QCoro::Task<> initApp();

 private:
  GlobalState& state_;
  CoreHandler& core_;
  std::string home_;
  InitAppSteps steps_;
};

// What the entry needs from its surroundings.
struct AppEntry {
  // The engine link: made before any preference is read, awaited until its server is bound.
  std::function<QCoro::Task<bool>()> startEngineLink;
  std::function<double()> viewWidth;
  std::string home;
  PreferencesStore* store = nullptr;
  model::JsonContext json;
  WindowSetup* window = nullptr;
  bool macos = false;
  std::function<void()> installHttpProxyOverride;
  std::function<void()> onAlreadyRunning;  // before the exit with status 0 (link forwarding)
  std::function<void()> runMainWindow;
  std::function<void(int)> exit = [](int status) { std::exit(status); };
};

// The entry's steps in order; true once the main window runs.
QCoro::Task<bool> runAppEntry(GlobalState& state, AppEntry entry);

}  // namespace veyra::app::controller
