// The app controller: applies the current profile to the engine, starts and stops the proxy and
// its counters, reloads groups and providers, deletes profiles, watches the service
// subscription, and keeps the logs and the local address.
#pragma once

#include <qcoro/qcorotask.h>

#include <QFuture>
#include <QHostAddress>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller/app_dialogs.h"
#include "app/controller/controller_secret.h"
#include "app/controller/core_handler.h"
#include "app/controller/desktop_services.h"
#include "app/controller/global_state.h"
#include "app/controller/navigation.h"
#include "app/controller/profiles.h"
#include "app/controller/service_account.h"
#include "app/model/preferences.h"

namespace veyra::app::controller {

// Runs `task`; while `retry` holds for its result runs it again, three runs in all; after the
// third such result fails with "unknown error". An error of the task ends the runs at once.
template <class T, class Task, class Pred>
QCoro::Task<Result<T>> retryWhile(Task task, Pred retry) {
  for (int run = 0; run < 3; ++run) {
    Result<T> result = co_await task();
    if (!result || !retry(*result)) co_return result;
  }
  co_return Unexpected("unknown error");
}

// One network interface as the platform lists it.
struct NetInterface {
  std::string name;
  bool loopback = false;
  std::vector<QHostAddress> addresses;
};
std::vector<NetInterface> systemInterfaces();
// Loopback skipped; Wi-Fi and wired names ("wl", "en", "eth" at the start, or "wlan" or
// "wi-fi" inside) first, then interfaces with IPv4, else the platform's order; the first
// address (IPv4 first) of the first interface with any; "" without one.
std::string pickLocalIp(std::vector<NetInterface> interfaces);

// The ids of the profiles the service's subscription import made, kept in the preferences;
// the subscription watch deletes only these.
inline constexpr std::string_view kImportedProfilesKey = "importedProfileIds";
std::vector<std::string> importedProfileIds(const model::PreferenceStore& store);
void markImportedProfile(model::PreferenceStore& store, const std::string& id);
void forgetImportedProfile(model::PreferenceStore& store, const std::string& id);

// Deletes the profile's file and its provider directory on a worker; a refused id deletes
// nothing (the future is already finished).
QFuture<void> deleteProfileFiles(std::string home, std::string id);

// The subscription watch's mark, kept for the process: the last pass found it unusable.
bool subscriptionLapsed();
void setSubscriptionLapsed(bool lapsed);

// "Quillan_" + the local date (YYYY-MM-DD) + ".log".
std::string exportLogFileName(const model::DateTime& now);

struct ControllerDeps {
  CoreHandler* core = nullptr;
  AppDialogs* dialogs = nullptr;
  ProfileContext profiles;  // its home is the app's home directory
  std::string appVersion;
  model::PreferenceStore* store = nullptr;  // the imported profile ids
  ServiceAccount* account = nullptr;
  SaveFileDialog* saveDialog = nullptr;
  // The engine file's authorisation for TUN; none when absent.
  std::function<QCoro::Task<model::AuthorizeCode>()> authorizeCoreHelper;
  // A new engine process, its set-up and its apply.
  std::function<QCoro::Task<>()> restartCore;
  std::function<std::vector<NetInterface>()> interfaces = systemInterfaces;
  // The desktop: the system proxy, hiding the window and ending the process; none when absent.
  SystemProxyService* systemProxy = nullptr;
  std::function<QCoro::Task<>()> hideWindow;
  std::function<void(int)> exitProcess;
  // Ends the engine process; the engine link's stop when empty.
  std::function<QCoro::Task<bool>()> stopEngine;
  // The home screen's navigation; the page operations do nothing without one.
  Navigation* navigation = nullptr;
  // The external controller's secret; none: the controller's own, fresh for this run.
  ControllerSecret* controllerSecret = nullptr;
};

class AppController final : public AppControllerPort {
 public:
  static constexpr Millis kSubscriptionPeriod{60000};
  static constexpr Millis kLocalIpSettle{300};

  AppController(GlobalState& state, ControllerDeps deps);
  ~AppController() override;

  // Sends the configuration and refreshes groups and providers; silence false needs the home
  // frame and runs under the loading wrapper.
  QCoro::Task<> applyProfile(bool silence = false) override;
  void applyProfileDebounced(bool silence = false);
  QCoro::Task<Result<>> applyProfileSteps();
  QCoro::Task<> updateConfigWithLoading(bool isPatch = false) override;
  // Fails with the engine's error text; the bookkeeping changes only after a success.
  QCoro::Task<Result<>> sendCurrentConfig(bool isPatch);
  QCoro::Task<Result<>> updateGroups() override;
  QCoro::Task<Result<>> refreshProviders();

  QCoro::Task<> setRunning(bool isStart);
  QCoro::Task<> stopUpdateTasks();
  QCoro::Task<> updateRunTime();
  QCoro::Task<> updateTraffic();

  QCoro::Task<> deleteProfile(std::string id);
  // setProfile, current when none is, and recorded as imported.
  void addPanelProfile(const model::Profile& profile);

  void startSubscriptionWatch() override;
  // The same start, completing once the watch's first pass has run (none while signed out).
  QCoro::Task<> startSubscriptionWatchAndWait();
  void stopSubscriptionWatch() override;
  // True when the pass found the subscription unusable (or failed).
  QCoro::Task<bool> checkSubscription();

  void addLog(const model::Log& log);
  QCoro::Task<> updateLocalIp();

  // What the subscription hand-over works with.
  GlobalState& state() { return state_; }
  const ProfileContext& profileContext() const { return deps_.profiles; }
  const model::PreferenceStore* store() const { return deps_.store; }
  // The update-nodes button makes a fresh controller over the same parts and account.
  const ControllerDeps& deps() const { return deps_; }
  // What the external controller row copies and every open apply sends.
  ControllerSecret& controllerSecret() {
    return deps_.controllerSecret ? *deps_.controllerSecret : ownSecret_;
  }
  // True once the bytes are written; false when the dialog was cancelled.
  QCoro::Task<Result<bool>> exportLogsToFile();

  // The tray's and the window's operations; each writes one provider unless said otherwise.
  void toggleRunning();
  void changeMode(model::Mode mode);
  void toggleTun();
  void toggleSystemProxy();
  void toggleAutoLaunch();
  // Maps the group to the proxy in the current profile's selected map (no change: nothing).
  void updateCurrentSelectedMap(const std::string& group, const std::string& proxy);
  // Tells the engine, closes connections when the setting asks for it, re-checks the address.
  QCoro::Task<> selectProxy(std::string group, std::string proxy);
  void savePreferencesDebounced();
  // The navigation's page switch, the width and the platform's colour schemes (after the frame).
  void toPage(std::size_t index, bool animate = false);
  void toProfiles();
  void updateViewWidth(double width);
  void updateSystemColorSchemes(model::ColorSchemes schemes);
  // minimizeOnExit on: a debounced save and the window hidden; off: the full exit.
  QCoro::Task<> handleWindowClose();
  // Stops the proxy and the engine, closes the engine link, clears the system proxy, saves and
  // ends the process with status 0. Each step has its own guard: a failing step is logged and
  // the later steps still run.
  QCoro::Task<> fullExit();

  void savePreferences() override {
    if (onSavePreferences) onSavePreferences();
  }
  std::function<void()> onSavePreferences;

  bool lastTunEnabled = false;
  std::optional<std::int64_t> lastProfileModified;

 private:
  const std::string& Home() const { return deps_.profiles.home; }
  std::optional<std::int64_t> CurrentFileModified() const;
  QCoro::Task<> WatchPass(std::uint64_t generation);

  GlobalState& state_;
  ControllerSecret ownSecret_;
  ControllerDeps deps_;
  std::unique_ptr<Timer> watchTimer_;
  std::uint64_t watchGeneration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::controller
