/*
 * One clock drives the debouncer, the render pause and the loop, while the app controller and the
 * view controller are attached later. Until then the pause hooks do nothing and the getters throw
 * StateNotReady. The mixed port and the running flag are copied into atomics whenever their
 * sources change, so they can be read without going through the providers.
 */
#include "app/controller/global_state.h"

#include <fmt/format.h>

#include <QRandomGenerator>

#include "app/controller/core_handler.h"
#include "app/model/utils.h"

namespace veyra::app::controller {

GlobalState& GlobalState::instance() {
  // The object is never deleted, so code that runs during process exit can still use it. The
  // lambda puts off the CoreHandler lookup until the listener is started.
  static GlobalState* state = new GlobalState(SystemClock::instance(), [] {
    return CoreHandler::instance().startListener();
  });  // lives as long as the process
  return *state;
}

GlobalState::GlobalState(Clock& clock, std::function<QCoro::Task<bool>()> startListener)
    : clock_(clock),
      debouncer_(clock),
      renderPause_(debouncer_, RenderPauseHooks{[this] {
                                                  if (appController_)
                                                    appController_->savePreferences();
                                                },
                                                [this] {
                                                  if (appController_)
                                                    appController_->startSubscriptionWatch();
                                                },
                                                [this] {
                                                  if (appController_)
                                                    appController_->stopSubscriptionWatch();
                                                }}),
      loop_(clock, std::move(startListener)) {
  providers_.patchVorneConfigProvider.Listen(
      [this](const auto&, const auto&) { SyncProxyMirror(); });
  providers_.runTimeProvider.Listen([this](const auto&, const auto&) { SyncProxyMirror(); });
}

GlobalState::~GlobalState() {
  // The sink captures this object, so it must not outlive it.
  if (appController_) model::SetAppLogSink(nullptr);
}

void GlobalState::setConfig(model::Config config) {
  holder_.SetConfig(std::move(config));
  SyncProxyMirror();
}

void GlobalState::setAppState(model::AppState state) {
  // The package list is dropped before the state is stored, whatever the caller passed in.
  state.packages.clear();
  holder_.SetAppState(std::move(state));
  SyncProxyMirror();
}

void GlobalState::SyncProxyMirror() {
  // The two halves are tried separately, so a missing config does not keep the running flag from
  // updating, or the reverse. A half that is not ready keeps its last value.
  try {
    proxyPort_.store(holder_.config().patchVorneConfig.mixedPort, std::memory_order_relaxed);
  } catch (const model::StateNotReady&) {
  }
  try {
    // A run time of 0 counts as running; only an absent one means stopped.
    proxyRunning_.store(holder_.appState().runTime.has_value(), std::memory_order_relaxed);
  } catch (const model::StateNotReady&) {
  }
}

AppControllerPort& GlobalState::appController() const {
  if (!appController_) throw model::StateNotReady("appController read before the window set it");
  return *appController_;
}

ViewController& GlobalState::viewController() const {
  if (!viewController_) throw model::StateNotReady("viewController read before the window set it");
  return *viewController_;
}

void GlobalState::setAppController(AppControllerPort* controller) {
  appController_ = controller;
  if (!controller) {
    model::SetAppLogSink(nullptr);
    return;
  }
  // The app's own lines go into the current ring in place; they show with the next change. The
  // service process keeps no ring: its lines go to the console only.
  model::SetAppLogSink([this](const model::Log& log) {
    // Tested for each line and not at registration, so a later change of the flag takes effect.
    if (isService) return;
    try {
      // Lines logged before the app state exists do not enter the ring.
      holder_.appState().logs->Add(log);
    } catch (const model::StateNotReady&) {
    }
  });
}

void GlobalState::showNotice(std::string_view text) {
  if (text.empty() || !noticeSink_) return;
  // A new id for each notice keeps two with the same text apart.
  noticeSink_(model::CommonMessage{newMessageId(), std::string(text), std::chrono::seconds(3)});
}

std::string newMessageId() {
  std::uint8_t b[16];
  auto* rng = QRandomGenerator::global();
  for (auto& x : b) x = static_cast<std::uint8_t>(rng->bounded(256));
  // These two lines set the version and variant bits of a random UUID: 0xA7 becomes 0x47, and 0xE5
  // becomes 0xA5.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

void addCheckIpNum(GlobalState& state) {
  // A burst of calls raises the number once, after the debounce. The count is read when the
  // callback fires, and `state` is held by reference, so it must still exist then.
  state.debouncer().debounce(model::DebounceTag::addCheckIpNum, [&state] {
    auto& p = state.providers().checkIpNumProvider;
    p.Set(p.Read() + 1);
  });
}

}  // namespace veyra::app::controller
