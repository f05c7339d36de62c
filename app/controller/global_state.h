// The app's one state: the records and their providers, the controller and view handles, the
// one-second loop, the debouncer and the render pause, and the notice sink. Everything here is
// touched on the UI thread only, except the two atomics the HTTP proxy override reads.
#pragma once

#include <qcoro/qcorotask.h>

#include <QPointF>
#include <QProperty>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/controller/clock.h"
#include "app/controller/debouncer.h"
#include "app/controller/render_pause.h"
#include "app/controller/update_task_loop.h"
#include "app/model/state_providers.h"
#include "engine/common/errors/error.h"

namespace veyra::app::controller {

// The controller operations this layer calls and the app controller provides.
class AppControllerPort {
 public:
  virtual ~AppControllerPort() = default;
  virtual void savePreferences() = 0;
  virtual void startSubscriptionWatch() = 0;
  virtual void stopSubscriptionWatch() = 0;
  virtual QCoro::Task<> applyProfile(bool silence) = 0;
  virtual QCoro::Task<Result<>> updateGroups() = 0;
  // Re-sends the engine configuration inside the loading wrapper.
  virtual QCoro::Task<> updateConfigWithLoading(bool isPatch) = 0;
};

// Screens that measure text read it; the window sets it up.
class ViewController {
 public:
  virtual ~ViewController() = default;
};

class GlobalState {
 public:
  // The process's one state, over the system clock and the engine's "startListener".
  static GlobalState& instance();
  GlobalState(Clock& clock, std::function<QCoro::Task<bool>()> startListener);
  ~GlobalState();
  GlobalState(const GlobalState&) = delete;
  GlobalState& operator=(const GlobalState&) = delete;

  Clock& clock() { return clock_; }
  model::StateHolder& holder() { return holder_; }
  model::StateProviders& providers() { return providers_; }
  Debouncer& debouncer() { return debouncer_; }
  RenderPause& renderPause() { return renderPause_; }
  UpdateTaskLoop& loop() { return loop_; }  // runStartTime, tickTimer, tickTasks

  const model::Config& config() const { return holder_.config(); }
  const model::AppState& appState() const { return holder_.appState(); }
  // Start-up's writes; the providers' mirror writes through the holder.
  void setConfig(model::Config config);
  void setAppState(model::AppState state);

  // Reading either before it is set throws StateNotReady.
  AppControllerPort& appController() const;
  ViewController& viewController() const;
  // Also starts handing the app's own log lines to the logs ring.
  void setAppController(AppControllerPort* controller);
  void setViewController(ViewController* view) { viewController_ = view; }

  // Set in the service process (runService): app log lines then skip the log ring.
  bool isService = false;
  // Keeps transient messages clear of the navigation.
  QProperty<QPointF> messageOffset{QPointF(0, 0)};
  // Set while the home page's frame exists; applying a profile and the patch need it.
  bool homeFrame = false;

  // A transient message of 3 s with a new id; nothing for an empty text or without a sink.
  void setNoticeSink(std::function<void(const model::CommonMessage&)> sink) {
    noticeSink_ = std::move(sink);
  }
  void showNotice(std::string_view text);

  // What the HTTP proxy override reads from any thread: the mixed port and whether the proxy
  // runs, kept equal to the records by the mirror.
  std::int64_t proxyPort() const { return proxyPort_.load(std::memory_order_relaxed); }
  bool proxyRunning() const { return proxyRunning_.load(std::memory_order_relaxed); }

 private:
  void SyncProxyMirror();

  Clock& clock_;
  model::StateHolder holder_;
  model::StateProviders providers_{holder_};
  Debouncer debouncer_;
  RenderPause renderPause_;
  UpdateTaskLoop loop_;
  AppControllerPort* appController_ = nullptr;
  ViewController* viewController_ = nullptr;
  std::function<void(const model::CommonMessage&)> noticeSink_;
  std::atomic<std::int64_t> proxyPort_{7890};
  std::atomic<bool> proxyRunning_{false};
};

// A random version-4 identifier in its usual text form.
std::string newMessageId();

// A debounced (600 ms) raise of checkIpNumProvider by one.
void addCheckIpNum(GlobalState& state);

}  // namespace veyra::app::controller
