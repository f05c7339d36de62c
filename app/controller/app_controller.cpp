/*
 * Runs the app's main operations: applying the current profile to the engine, starting and
 * stopping, following the subscription, deleting profiles, exporting logs and leaving the app.
 * State is read from the configuration and changed by setting whole values on the providers, while
 * the engine is reached through deps_.core. Many of the coroutines copy alive_ before they wait
 * and test it afterwards, since the controller may be destroyed meanwhile. lastTunEnabled and
 * lastProfileModified carry facts from one apply to the next, so that sendCurrentConfig and
 * setRunning can tell what has changed.
 */
#include "app/controller/app_controller.h"

#include <qcoro/qcorofuture.h>

#include <QDateTime>
#include <QFile>
#include <QNetworkInterface>
#include <QtConcurrent/QtConcurrent>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/controller/app_providers.h"
#include "app/controller/config_builder.h"
#include "app/l10n/app_localizations.h"
#include "app/model/utils.h"

namespace veyra::app::controller {

using model::DebounceTag;

// Active means a plan, traffic left and no expiry in the past. With transferEnable 100, u 40 and d
// 60 nothing is left, so the result is false. A user without expiredAt does not expire, and one
// expiring exactly at nowSeconds still counts as active.
bool hasActiveSubscription(const PanelUser& user, std::int64_t nowSeconds) {
  if (!user.planId) return false;
  if (user.transferEnable - user.u - user.d <= 0) return false;
  if (user.expiredAt && *user.expiredAt < nowSeconds) return false;
  return true;
}

bool hasActiveSubscription(const PanelUser& user) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return hasActiveSubscription(user, now.count());
}

std::vector<NetInterface> systemInterfaces() {
  std::vector<NetInterface> out;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    NetInterface n;
    n.name = i.name().toStdString();
    n.loopback = i.flags().testFlag(QNetworkInterface::IsLoopBack);
    for (const QNetworkAddressEntry& e : i.addressEntries()) n.addresses.push_back(e.ip());
    out.push_back(std::move(n));
  }
  return out;
}

namespace {

bool IsV4(const QHostAddress& a) { return a.protocol() == QAbstractSocket::IPv4Protocol; }

// Recognises typical Wi-Fi and Ethernet names regardless of case: "enp3s0" and "wlp2s0" match by
// prefix, while "wlan" and "wi-fi" may stand anywhere in the name.
bool PreferredName(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto starts = [&](std::string_view p) { return lower.rfind(p, 0) == 0; };
  return starts("wl") || starts("en") || starts("eth") || lower.find("wlan") != std::string::npos ||
         lower.find("wi-fi") != std::string::npos;
}

// The id becomes part of a file path, so anything that could name another directory is refused: an
// empty id, the two dot names, a slash or an embedded zero byte.
bool ValidProfileId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// One flag for the whole process, shared by checkSubscription and the two free functions below; it
// is not saved anywhere.
bool& LapsedFlag() {
  static bool lapsed = false;  // a fresh process imports once, at the start-up after sign-in
  return lapsed;
}

std::string Tip() { return std::string(l10n::AppLocalizations().tip()); }

}  // namespace

// Takes the interfaces by value because it filters and reorders them. The result is the first
// address of the best interface that has one, or an empty string when none does.
std::string pickLocalIp(std::vector<NetInterface> interfaces) {
  std::erase_if(interfaces, [](const NetInterface& i) { return i.loopback; });
  auto hasV4 = [](const NetInterface& i) {
    return std::any_of(i.addresses.begin(), i.addresses.end(), IsV4);
  };
  // A preferred name outweighs having IPv4: eth0 with only an IPv6 address still comes before
  // docker0 with an IPv4 one. IPv4 decides only between interfaces of the same name class, and the
  // stable sort keeps the system's order for ties.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [&](const NetInterface& a, const NetInterface& b) {
                     const bool na = PreferredName(a.name), nb = PreferredName(b.name);
                     if (na != nb) return na;
                     return hasV4(a) && !hasV4(b);
                   });
  for (auto& i : interfaces) {
    if (i.addresses.empty()) continue;
    // Brings IPv4 addresses to the front without changing the order within each kind, so IPv6 is
    // returned only when the interface has no IPv4.
    std::stable_partition(i.addresses.begin(), i.addresses.end(), IsV4);
    return i.addresses.front().toString().toStdString();
  }
  return "";
}

std::vector<std::string> importedProfileIds(const model::PreferenceStore& store) {
  auto text = store.Read(kImportedProfilesKey);
  if (!text) return {};
  // Parsing without exceptions turns broken text into a discarded value, which is not an array and
  // so yields an empty list. Entries that are not strings are skipped.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::string> ids;
  if (!json.is_array()) return ids;
  for (const auto& e : json)
    if (e.is_string()) ids.push_back(e.get<std::string>());
  return ids;
}

namespace {
// An empty list is stored as no key at all, which importedProfileIds reads back as empty.
void StoreIds(model::PreferenceStore& store, const std::vector<std::string>& ids) {
  if (ids.empty()) {
    store.Remove(kImportedProfilesKey);
    return;
  }
  if (!store.Write(kImportedProfilesKey, nlohmann::json(ids).dump()))
    model::appLog("imported profile ids: the preferences refused the write");
}
}  // namespace

void markImportedProfile(model::PreferenceStore& store, const std::string& id) {
  auto ids = importedProfileIds(store);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  StoreIds(store, ids);
}

void forgetImportedProfile(model::PreferenceStore& store, const std::string& id) {
  auto ids = importedProfileIds(store);
  auto n = std::erase(ids, id);
  if (n) StoreIds(store, ids);
}

// Deletes the profile's file and its providers directory on a pool thread. When either path cannot
// be formed, nothing is deleted and the future is already finished.
QFuture<void> deleteProfileFiles(std::string home, std::string id) {
  auto file = profileFilePath(home, id);
  auto dir = profileProvidersDirectory(home, id);
  if (!file || !dir) return QtFuture::makeReadyFuture();
  return QtConcurrent::run(
      [](std::string file, std::string dir) {
        std::error_code ec;
        std::filesystem::remove(file, ec);  // failures are not reported
        std::filesystem::remove_all(dir, ec);
      },
      *file, *dir);
}

bool subscriptionLapsed() { return LapsedFlag(); }
void setSubscriptionLapsed(bool lapsed) { LapsedFlag() = lapsed; }

// Keeps the first ten characters of the ISO text, which are the year, month and day.
std::string exportLogFileName(const model::DateTime& now) {
  return "Quillan_" + now.ToIso().substr(0, 10) + ".log";
}

AppController::AppController(GlobalState& state, ControllerDeps deps)
    : state_(state), deps_(std::move(deps)) {}

// Coroutines still waiting hold their own copy of the shared flag, so they can see the end of the
// controller without touching its members. Dropping the timer keeps a further watch pass from
// starting.
AppController::~AppController() {
  *alive_ = false;
  watchTimer_.reset();
}

// The silent way logs a failure and runs without a loading display; the other leaves both to
// runWithLoading and does nothing without a home frame. Both ask for a new IP check even when the
// apply failed.
QCoro::Task<> AppController::applyProfile(bool silence) {
  if (silence) {
    auto applied = co_await applyProfileSteps();
    if (!applied) model::appLog("apply: " + applied.error().Message());
    addCheckIpNum(state_);
    co_return;
  }
  if (!state_.homeFrame) co_return;
  co_await deps_.dialogs->runWithLoading([this] { return applyProfileSteps(); }, Tip());
  addCheckIpNum(state_);
}

void AppController::applyProfileDebounced(bool silence) {
  state_.debouncer().debounce(DebounceTag::applyProfile,
                              [this, silence] { applyProfile(silence); });
}

// The configuration goes first, since the groups and providers read afterwards come from the
// engine that has just received it. A failure to read the groups skips the providers.
QCoro::Task<Result<>> AppController::applyProfileSteps() {
  deps_.core->forceGc();
  co_await updateConfigWithLoading(false);  // its error is shown there and stops nothing
  auto groups = co_await updateGroups();
  if (!groups) co_return groups;
  co_return co_await refreshProviders();
}

QCoro::Task<> AppController::updateConfigWithLoading(bool isPatch) {
  // Without a home frame nothing is sent here, and applyProfileSteps goes on to the groups all the
  // same.
  if (!state_.homeFrame) co_return;
  co_await deps_.dialogs->runWithLoading([this, isPatch] { return sendCurrentConfig(isPatch); },
                                         Tip());
}

QCoro::Task<Result<>> AppController::sendCurrentConfig(bool isPatch) {
  // Copied rather than pointed to, because the profile list may be replaced during the waits
  // below.
  std::optional<model::Profile> current;
  if (const auto* p = model::currentProfileOf(state_.config())) current = *p;
  if (current) {
    auto ensured = co_await ensureProfileFile(deps_.profiles, *current);
    if (!ensured) co_return ensured;
  }
  bool tun = state_.config().patchVorneConfig.tun.enable;
  // True only when TUN is on now and was off at the last apply; switching it off needs no
  // authorization. The code none, also used when there is no authorizer, falls through and sends
  // the configuration as usual.
  if (tun != lastTunEnabled && !lastTunEnabled) {
    // TUN switched on since the last apply: the engine file needs root rights.
    auto code = model::AuthorizeCode::none;
    if (deps_.authorizeCoreHelper) code = co_await deps_.authorizeCoreHelper();
    if (code == model::AuthorizeCode::error) {
      tun = false;  // asked again at the next apply; the configuration still has TUN on
    } else if (code == model::AuthorizeCode::success) {
      // Set before the restart, so the apply that the restart brings does not ask for
      // authorization again.
      lastTunEnabled = true;
      if (deps_.restartCore) co_await deps_.restartCore();  // its own apply sends the config
      co_return Result<>{};
    }
  }
  if (state_.config().appSetting.openLogs)
    deps_.core->startLog();
  else
    deps_.core->stopLog();
  // The secret is fetched only while the external controller is open; otherwise the parameters are
  // built without one.
  std::optional<std::string> secret;
  if (state_.config().patchVorneConfig.externalController == model::ExternalControllerStatus::open)
    secret = controllerSecret().get();
  auto params = buildUpdateConfigParams(state_.config(), deps_.appVersion, isPatch, secret);
  // The engine answers with an error text, and an empty one means success.
  const std::string failure = co_await deps_.core->updateConfig(std::move(params));
  if (!failure.empty()) co_return Unexpected(failure);
  // Recorded only after the engine accepted the configuration, so a failed apply leaves the old
  // values to compare with. After a refused authorization tun is false here, which makes the next
  // apply ask again.
  lastTunEnabled = tun;
  lastProfileModified = current ? profileFileModified(Home(), current->id) : std::nullopt;
  co_return Result<>{};
}

QCoro::Task<Result<>> AppController::updateGroups() {
  // A retry or the answer may come after the controller is gone (the App's exit).
  auto alive = alive_;
  CoreHandler* core = deps_.core;
  // An empty list counts as not ready yet and is asked for again. The callback holds the flag and
  // the core pointer instead of this, so a late retry does not read the controller.
  auto groups = co_await retryWhile<std::vector<model::Group>>(
      [alive, core]() -> QCoro::Task<Result<std::vector<model::Group>>> {
        if (!*alive) co_return Unexpected("closed");
        co_return co_await core->getProxies();
      },
      [](const std::vector<model::Group>& list) { return list.empty(); });
  if (!*alive) co_return Unexpected("closed");
  if (!groups) co_return Unexpected(groups.error());
  state_.providers().groupsProvider.Set(std::move(*groups));
  co_return Result<>{};
}

QCoro::Task<Result<>> AppController::refreshProviders() {
  auto providers = co_await deps_.core->getExternalProviders();
  if (!providers) co_return Unexpected(providers.error());
  state_.providers().providersProvider.Set(std::move(*providers));
  co_return Result<>{};
}

// Gives nothing when no profile is selected or when the selected id no longer matches a stored
// profile.
std::optional<std::int64_t> AppController::CurrentFileModified() const {
  const auto& id = state_.config().currentProfileId;
  if (!id || !model::currentProfileOf(state_.config())) return std::nullopt;
  return profileFileModified(Home(), *id);
}

QCoro::Task<> AppController::setRunning(bool isStart) {
  auto alive = alive_;
  if (isStart) {
    std::vector<UpdateTaskLoop::UpdateTask> tasks;
    tasks.emplace_back([this] { return updateRunTime(); });
    tasks.emplace_back([this] { return updateTraffic(); });
    co_await state_.loop().startUpdateTasks(std::move(tasks));
    if (!*alive) co_return;
    // The profile file may have been rewritten since the last apply. With 1000 recorded and 2000
    // on disk the profile is applied again; that apply asks for the IP check itself, hence the
    // early return.
    const auto modified = CurrentFileModified();
    if (modified && lastProfileModified && *lastProfileModified < *modified) {
      applyProfileDebounced(false);
      co_return;
    }
  } else {
    co_await stopUpdateTasks();
    if (!*alive) co_return;
    deps_.core->resetTraffic();
    auto& p = state_.providers();
    // A new empty list with the old one's limit, so the history starts over at the same length.
    p.trafficsProvider.Set(
        model::SharedList<model::TrafficSample>(p.trafficsProvider.Read()->max()));
    p.totalTrafficProvider.Set(model::TrafficSample{});
    p.runTimeProvider.Set(std::nullopt);
  }
  addCheckIpNum(state_);
}

QCoro::Task<> AppController::stopUpdateTasks() {
  // Cleared first, so updateRunTime reports no run time from here on.
  state_.loop().runStartTime.reset();
  // Stopped before the wait, so no pass runs while "stopListener" is out.
  state_.loop().stopUpdateLoop();
  co_await deps_.core->stopListener();
}

QCoro::Task<> AppController::updateRunTime() {
  const auto& start = state_.loop().runStartTime;
  if (!start) {
    state_.providers().runTimeProvider.Set(std::nullopt);
    co_return;
  }
  // Microseconds divided by 1000: the run time is kept in milliseconds.
  state_.providers().runTimeProvider.Set(
      (model::DateTime::Now().microsSinceEpoch - start->microsSinceEpoch) / 1000);
}

// The two readings are independent: a failed one is logged and leaves its provider at the last
// value. The flag is tested after each wait, since either may outlast the controller.
QCoro::Task<> AppController::updateTraffic() {
  auto alive = alive_;
  auto traffic = co_await deps_.core->getTraffic();
  if (!*alive) co_return;
  if (traffic)
    appendRing(state_.providers().trafficsProvider, *traffic);
  else
    model::appLog("traffic: " + traffic.error().Message());
  auto total = co_await deps_.core->getTotalTraffic();
  if (!*alive) co_return;
  if (total)
    state_.providers().totalTrafficProvider.Set(*total);
  else
    model::appLog("total traffic: " + total.error().Message());
}

QCoro::Task<> AppController::deleteProfile(std::string id) {
  // Stored ids reach a recursive deletion: only a plain file-name stem is taken.
  if (!ValidProfileId(id)) {
    model::appLog("deleteProfile: refused the id \"" + id + "\"");
    co_return;
  }
  auto& p = state_.providers();
  const bool wasCurrent = p.currentProfileIdProvider.Read() == id;
  p.profilesProvider.Set(removeProfileById(p.profilesProvider.Read(), id));
  if (deps_.store) forgetImportedProfile(*deps_.store, id);
  deleteProfileFiles(Home(), id);  // not waited for
  if (!wasCurrent) co_return;
  const auto& remaining = p.profilesProvider.Read();
  // The first remaining profile becomes the current one. Only when the last profile goes is the
  // selection cleared and the engine stopped.
  if (!remaining.empty()) {
    p.currentProfileIdProvider.Set(remaining.front().id);
    co_return;
  }
  p.currentProfileIdProvider.Set(std::nullopt);
  co_await setRunning(false);
}

// Marking the id as imported is what lets checkSubscription remove the profile once the
// subscription lapses. An existing selection is left alone.
void AppController::addPanelProfile(const model::Profile& profile) {
  auto& p = state_.providers();
  p.profilesProvider.Set(setProfile(p.profilesProvider.Read(), profile));
  if (deps_.store) markImportedProfile(*deps_.store, profile.id);
  if (!p.currentProfileIdProvider.Read()) p.currentProfileIdProvider.Set(profile.id);
}

// The task is dropped on purpose: a QCoro task starts when called and runs on without its handle.
void AppController::startSubscriptionWatch() { startSubscriptionWatchAndWait(); }

// A new generation number makes an older pass that is still waiting end without setting a timer,
// so a second start does not leave two watches running.
QCoro::Task<> AppController::startSubscriptionWatchAndWait() {
  if (!deps_.account || !deps_.account->hasSignIn()) co_return;
  watchTimer_.reset();
  co_await WatchPass(++watchGeneration_);
}

// Dropping the timer is not enough, as a pass may be waiting inside checkSubscription with no
// timer set; the changed number ends that one.
void AppController::stopSubscriptionWatch() {
  ++watchGeneration_;
  watchTimer_.reset();
}

// The timer is set after the check has finished, so a slow check delays the next pass instead of
// overlapping with it.
QCoro::Task<> AppController::WatchPass(std::uint64_t generation) {
  auto alive = alive_;
  co_await checkSubscription();
  if (!*alive || generation != watchGeneration_) co_return;
  watchTimer_ = state_.clock().Start(kSubscriptionPeriod, [this, generation] {
    if (generation == watchGeneration_) WatchPass(generation);
  });
}

// Returns false only when the subscription is active and any import it called for succeeded. The
// import runs just once after a lapse, not in every pass.
QCoro::Task<bool> AppController::checkSubscription() {
  auto alive = alive_;
  ServiceAccount* account = deps_.account;
  if (!account) co_return true;
  co_await account->fetchSubscription();  // its text is not needed; the record tells
  if (!*alive) co_return true;
  const auto user = account->user();
  if (user && hasActiveSubscription(*user)) {
    if (LapsedFlag()) {
      auto imported = co_await account->applySubscribeUrl(*this, user->subscribeUrl);
      if (!*alive) co_return true;
      if (!imported) {
        model::appLog("subscription import failed: " + imported.error().Message());
        // Set again because the flag may have changed during the wait; while it holds, the next
        // pass tries the import again.
        LapsedFlag() = true;
        co_return true;
      }
    }
    LapsedFlag() = false;
    co_return false;
  }
  LapsedFlag() = true;
  // Only the profiles the service's import made go; the user's own ones stay.
  const auto imported = deps_.store ? importedProfileIds(*deps_.store) : std::vector<std::string>{};
  // The ids are collected first because deleteProfile replaces the profile list, which must not
  // happen while it is being walked.
  std::vector<std::string> doomed;
  for (const auto& profile : state_.config().profiles)
    if (std::find(imported.begin(), imported.end(), profile.id) != imported.end())
      doomed.push_back(profile.id);
  for (const auto& id : doomed) {
    co_await deleteProfile(id);
    if (!*alive) co_return true;
    auto groups = co_await updateGroups();
    if (!*alive) co_return true;
    if (!groups) break;  // the rest goes in the next passes
  }
  co_return true;
}

void AppController::addLog(const model::Log& log) {
  appendRing(state_.providers().logsProvider, log);
}

// No value means the address is still being determined, while an empty string means that none was
// found.
QCoro::Task<> AppController::updateLocalIp() {
  auto alive = alive_;
  state_.providers().localIpProvider.Set(std::nullopt);
  co_await Sleep(state_.clock(), kLocalIpSettle);
  if (!*alive) co_return;
  auto interfaces = deps_.interfaces ? deps_.interfaces() : std::vector<NetInterface>{};
  state_.providers().localIpProvider.Set(pickLocalIp(std::move(interfaces)));
}

QCoro::Task<Result<bool>> AppController::exportLogsToFile() {
  std::vector<std::string> lines;
  for (const auto& log : *state_.providers().logsProvider.Read()) lines.push_back(ToString(log));
  // The log lines are turned into text before this call, so the pool thread works only on its own
  // copy and does not touch the providers.
  QByteArray bytes = co_await QtConcurrent::run(
      [](std::vector<std::string> lines) {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i) text += '\n';
          text += lines[i];
        }
        return QByteArray::fromStdString(text);
      },
      std::move(lines));
  if (!deps_.saveDialog) co_return Unexpected("no save-file dialog");
  auto path = co_await deps_.saveDialog->saveFile(exportLogFileName(model::DateTime::Now()));
  // No path means no file was chosen, which is reported as false and not as an error.
  if (!path) co_return false;
  QFile file(QString::fromStdString(*path));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
    co_return Unexpected("cannot write " + *path + ": " + file.errorString().toStdString());
  // Buffered data may reach the disk only on closing, so an error such as a full disk can first
  // show up here.
  file.close();
  if (file.error() != QFileDevice::NoError)
    co_return Unexpected("cannot write " + *path + ": " + file.errorString().toStdString());
  co_return true;
}

// A present run time is taken as running, the same value that setRunning clears when it stops.
void AppController::toggleRunning() {
  setRunning(!state_.providers().runTimeProvider.Read().has_value());
}

void AppController::changeMode(model::Mode mode) {
  auto config = state_.config().patchVorneConfig;
  config.mode = mode;
  state_.providers().patchVorneConfigProvider.Set(std::move(config));
}

void AppController::toggleTun() {
  auto config = state_.config().patchVorneConfig;
  config.tun.enable = !config.tun.enable;
  state_.providers().patchVorneConfigProvider.Set(std::move(config));
}

void AppController::toggleSystemProxy() {
  auto network = state_.config().networkProps;
  network.systemProxy = !network.systemProxy;
  state_.providers().networkSettingProvider.Set(std::move(network));
}

void AppController::toggleAutoLaunch() {
  auto settings = state_.config().appSetting;
  settings.autoLaunch = !settings.autoLaunch;
  state_.providers().appSettingProvider.Set(std::move(settings));
}

// Choosing the proxy already stored changes nothing, which spares a provider update. The change is
// made on a copy, and setProfile puts it back into the list.
void AppController::updateCurrentSelectedMap(const std::string& group, const std::string& proxy) {
  const auto* current = model::currentProfileOf(state_.config());
  if (!current) return;
  const auto* chosen = current->selectedMap.Find(group);
  if (chosen && *chosen == proxy) return;
  model::Profile copy = *current;
  copy.selectedMap.Set(group, proxy);
  copy.isUpdating = false;
  auto& p = state_.providers();
  p.profilesProvider.Set(setProfile(p.profilesProvider.Read(), copy));
}

// Open connections are closed only after the engine has switched, so that new ones already use the
// chosen proxy. Only the engine is told here; the profile's stored choice is
// updateCurrentSelectedMap's work.
QCoro::Task<> AppController::selectProxy(std::string group, std::string proxy) {
  auto alive = alive_;
  model::ChangeProxyParams params;
  params.groupName = group;
  params.proxyName = proxy;
  co_await deps_.core->changeProxy(std::move(params));
  if (!*alive) co_return;
  if (state_.config().appSetting.closeConnections) deps_.core->closeConnections();
  addCheckIpNum(state_);
}

void AppController::savePreferencesDebounced() {
  state_.debouncer().debounce(DebounceTag::savePreferences, [this] { savePreferences(); });
}

void AppController::toPage(std::size_t index, bool animate) {
  if (deps_.navigation) deps_.navigation->toPage(index, animate);
}

void AppController::toProfiles() {
  if (deps_.navigation) deps_.navigation->toProfiles();
}

void AppController::updateViewWidth(double width) {
  if (deps_.navigation) deps_.navigation->updateViewWidth(width);
}

void AppController::updateSystemColorSchemes(model::ColorSchemes schemes) {
  if (deps_.navigation) deps_.navigation->updateSystemColorSchemes(std::move(schemes));
}

QCoro::Task<> AppController::handleWindowClose() {
  if (!state_.config().appSetting.minimizeOnExit) {
    co_await fullExit();
    co_return;
  }
  // The process lives on when the window is only hidden, so a delayed save is enough; fullExit
  // saves directly.
  savePreferencesDebounced();
  if (deps_.hideWindow) co_await deps_.hideWindow();
}

namespace {

// Keeps an exception of one exit step from skipping the steps after it: it is logged under the
// step's name and goes no further.
template <class Step>
QCoro::Task<> Guarded(const char* name, Step step) {
  try {
    co_await step();
  } catch (const std::exception& e) {
    model::appLog(std::string("fullExit: ") + name + " failed: " + e.what());
  } catch (...) {
    model::appLog(std::string("fullExit: ") + name + " failed");
  }
}

}  // namespace

// Listeners stop before the engine process, and the core connection closes after both. The system
// proxy is cleared even if those steps failed, preferences are saved last, and only then does the
// process exit.
QCoro::Task<> AppController::fullExit() {
  co_await Guarded("setRunning", [this]() -> QCoro::Task<> { co_await setRunning(false); });
  co_await Guarded("stopCoreProcess", [this]() -> QCoro::Task<> {
    if (deps_.stopEngine)
      co_await deps_.stopEngine();
    else
      co_await deps_.core->stopCoreProcess();
  });
  co_await Guarded("close", [this]() -> QCoro::Task<> { co_await deps_.core->close(); });
  co_await Guarded("clearSystemProxy", [this]() -> QCoro::Task<> {
    if (deps_.systemProxy && !co_await deps_.systemProxy->removeSystemProxy())
      model::appLog("fullExit: the system proxy was not cleared");
  });
  co_await Guarded("savePreferences", [this]() -> QCoro::Task<> {
    savePreferences();
    co_return;
  });
  if (deps_.exitProcess) deps_.exitProcess(0);
}

}  // namespace veyra::app::controller
