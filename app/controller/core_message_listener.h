// The engine-message listener: pushed messages become provider changes, and changes of the
// current profile, the core state and the engine settings become engine work.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/core_handler.h"
#include "app/controller/derived.h"
#include "app/controller/global_state.h"
#include "app/controller/message_dispatcher.h"
#include "app/model/bridge.h"

namespace veyra::app::controller {

// The derived providers the listener watches.
struct ListenerProviders {
  explicit ListenerProviders(GlobalState& state);
  Derived<std::optional<model::Profile>> currentProfileProvider;
  Derived<model::CoreState> coreStateProvider;
  Derived<model::VorneConfigState> vorneConfigStateProvider;
};

// The engine calls the listener makes; CoreHandler's by default.
struct ListenerEngine {
  std::function<QCoro::Task<bool>(model::CoreState)> setState;
  std::function<QCoro::Task<Result<std::optional<model::ExternalProvider>>>(std::string)>
      getExternalProvider;
  static ListenerEngine Of(CoreHandler& handler);
};

// The group refresh through the debouncer (tag updateGroups).
void updateGroupsDebounced(GlobalState& state);

class CoreMessageListener final : public AppMessageListener {
 public:
  static constexpr Millis kDelayQuiet{5000};

  // Registers with `dispatcher` and listens to the current profile id, the core state and the
  // engine-settings state; removes itself when destroyed.
  CoreMessageListener(GlobalState& state, MessageDispatcher& dispatcher, ListenerEngine engine);
  // Over the process's dispatcher and engine handler.
  explicit CoreMessageListener(GlobalState& state)
      : CoreMessageListener(state, MessageDispatcher::instance(),
                            ListenerEngine::Of(CoreHandler::instance())) {}
  ~CoreMessageListener() override;

  void onLog(const model::Log& log) override;
  void onDelay(const model::Delay& delay) override;
  void onRequest(const model::Connection& connection) override;
  void onLoaded(const std::string& providerName) override;

  // The app controller's operations of this layer.
  void setDelay(const model::Delay& delay);
  void updateGroupsDebounced();
  void resetDelaysAndApply();
  void updateConfigPatch();

  ListenerProviders& derived() { return derived_; }

 private:
  static QCoro::Task<> SendState(ListenerEngine* engine, model::CoreState state,
                                 std::shared_ptr<bool> alive);
  static QCoro::Task<> Loaded(CoreMessageListener* self, std::string name,
                              std::shared_ptr<bool> alive);

  GlobalState& state_;
  MessageDispatcher& dispatcher_;
  ListenerEngine engine_;
  ListenerProviders derived_;
  std::vector<std::function<void()>> unlisten_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::controller
