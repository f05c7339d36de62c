/*
 * Brings the app up in two stages. runAppEntry links the engine, loads the stored settings, takes
 * the single-instance lock and opens the main window. AppStartup::initApp then checks the
 * preferences, sets up the engine through initCore, starts or stops the proxy and runs the
 * optional hooks. The lock lives in a file-scope descriptor, and the geo files are put in place
 * before the engine's own initialisation is called.
 */
#include "app/controller/app_startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cstdlib>

#include "app/model/bridge.h"
#include "app/model/utils.h"

namespace veyra::app::controller {
namespace {

// Holds -1 while no lock is held. The flock lasts as long as this descriptor is open, so closing
// it is what releases the lock.
int& LockFd() {
  static int fd = -1;
  return fd;
}

}  // namespace

bool ensureSingleInstance(const std::string& home) {
  // The lock makes no parent folders, and the geo copy that would runs only after sign-in.
  if (!QDir().mkpath(QString::fromStdString(home))) return false;
  const std::string path = home + "/" + std::string(kLockFileName);
  // O_CLOEXEC keeps programs the app starts from inheriting the descriptor and so holding the lock
  // after the app ends.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a taken lock fail at once instead of waiting for the other instance to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // An earlier lock on another home is dropped only after the new one is held, so a failed call
  // leaves the old lock as it was.
  if (LockFd() >= 0) ::close(LockFd());
  LockFd() = fd;
  return true;
}

void releaseSingleInstance() {
  if (LockFd() >= 0) ::close(LockFd());
  LockFd() = -1;
}

AssetReader appAssetReader() {
  return [](std::string_view name) -> std::optional<QByteArray> {
    QFile file(QCoreApplication::applicationDirPath() + "/assets/data/" +
               QString::fromUtf8(name.data(), qsizetype(name.size())));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
  };
}

bool copyGeoFiles(const std::string& home, const AssetReader& assets) {
  const QString dir = QString::fromStdString(home);
  if (!QDir().mkpath(dir)) {
    model::appLog("geo files: cannot create " + home);
    return false;
  }
  for (std::string_view name : kGeoFiles) {
    const QString target = dir + "/" + QString::fromUtf8(name.data(), qsizetype(name.size()));
    // A file already there is kept whatever its content, so a user's own copy survives.
    if (QFileInfo::exists(target)) continue;
    auto bytes = assets(name);
    if (!bytes) {
      model::appLog("geo files: cannot read the asset assets/data/" + std::string(name));
      return false;
    }
    // A synced temporary file renamed into place: an interrupted copy leaves no partial file
    // that later starts would take for a complete one.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(*bytes) != bytes->size() ||
        !file.commit()) {
      model::appLog("geo files: cannot write " + target.toStdString() + ": " +
                    file.errorString().toStdString());
      return false;
    }
  }
  return true;
}

std::int64_t operatingSystemMajorVersion() {
  utsname u{};
  if (::uname(&u) != 0) return 0;
  // Parsing stops at the first non-digit: release "6.8.0" gives 6. A failed uname gives 0.
  return std::strtoll(u.release, nullptr, 10);
}

WindowOptions windowOptionsFor(std::int64_t osMajorVersion, bool macos) {
  WindowOptions o;
  o.hideTitleBar = macos && osMajorVersion > 10;
  return o;
}

QCoro::Task<bool> AppStartup::initVorne() {
  if (!copyGeoFiles(home_, steps_.assets ? steps_.assets : appAssetReader())) {
    // The exit step may return, as a replaced one does in tests; false is then the result and the
    // engine is not called.
    steps_.exit(1);
    co_return false;
  }
  co_return co_await core_.initVorne(home_);
}

QCoro::Task<> AppStartup::initCore() {
  bool isInit = co_await core_.getIsInit();
  if (!isInit) {
    // The state is sent before initVorne. An engine that is already initialised skips both and
    // goes straight to the apply.
    co_await core_.setState(model::buildCoreState(state_.config()));
    co_await initVorne();
  }
  co_await state_.appController().applyProfile(false);
}

QCoro::Task<> AppStartup::autoRunOnStart() {
  const auto& start = state_.loop().runStartTime;
  // A start time counts as running only if it lies before now; no start time means not running.
  const bool running = start && start->microsSinceEpoch < model::DateTime::Now().microsSinceEpoch;
  if (running || state_.config().appSetting.autoRun) {
    if (steps_.setRunning) co_await steps_.setRunning(true);
    co_return;
  }
  if (steps_.setRunning) co_await steps_.setRunning(false);
  addCheckIpNum(state_);
}

QCoro::Task<> AppStartup::initApp() {
  if (steps_.store && steps_.dialogs) {
    bool ready = co_await checkPreferencesOnStart(*steps_.store, *steps_.dialogs, steps_.quit);
    // Stopping here leaves initProvider unset and runs none of the later steps.
    if (!ready) co_return;
  }
  co_await initCore();
  co_await autoRunOnStart();
  const auto& settings = state_.config().appSetting;
  if (steps_.importSubscription) steps_.importSubscription();
  if (steps_.checkClock) steps_.checkClock();
  if (steps_.setLaunchAtLogin) steps_.setLaunchAtLogin(settings.autoLaunch);
  if (steps_.autoUpdateProfiles) steps_.autoUpdateProfiles();
  if (steps_.showOrHideWindow) steps_.showOrHideWindow(settings.silentLaunch);
  // Set last, so whoever watches this flag sees it only after the steps above were called.
  state_.providers().initProvider.Set(true);
}

QCoro::Task<bool> runAppEntry(GlobalState& state, AppEntry entry) {
  state.isService = false;
  const std::int64_t version = operatingSystemMajorVersion();
  // The engine starts before any preference is read.
  if (entry.startEngineLink) co_await entry.startEngineLink();
  state.setAppState(model::InitialAppState(entry.viewWidth ? entry.viewWidth() : 0, version));
  if (entry.store) loadConfig(*entry.store, state, entry.json);

  if (!ensureSingleInstance(entry.home)) {
    // Called before the exit because the default exit does not return.
    if (entry.onAlreadyRunning) entry.onAlreadyRunning();
    entry.exit(0);
    co_return false;
  }
  if (entry.window) co_await entry.window->setUp(windowOptionsFor(version, entry.macos));
  if (entry.installHttpProxyOverride) entry.installHttpProxyOverride();
  if (entry.runMainWindow) entry.runMainWindow();
  co_return true;
}

}  // namespace veyra::app::controller
