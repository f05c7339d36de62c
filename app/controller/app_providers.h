// The write operations on the stored providers, derived providers with value-compared
// selections, families, and the engine-message listener that turns pushes into provider changes
// and three provider changes into engine work.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/controller/core_handler.h"
#include "app/controller/global_state.h"
#include "app/controller/message_dispatcher.h"
#include "app/model/bridge.h"

namespace veyra::app::controller {

// Reads the value, applies `fn` and writes the result.
template <class R, class V, class F>
void updateProviderState(model::FieldProvider<R, V>& provider, F&& fn) {
  provider.Set(std::forward<F>(fn)(provider.Read()));
}

// Adds one item to a ring provider: the new value shares the storage and has a new identity, so
// it notifies once and every earlier holder sees the item.
template <class T>
void appendRing(model::AppStateProvider<model::SharedList<T>>& provider, T item) {
  provider.Set(provider.Read().Append(std::move(item)));
}

// Replaces the provider of the same name; none, or a name not in the list, changes nothing.
void setProvider(model::AppStateProvider<std::vector<model::ExternalProvider>>& provider,
                 const std::optional<model::ExternalProvider>& value);

// A value computed from other providers. It recomputes when a watched value changes and
// notifies its listeners only when the result differs by value.
template <class T>
class Derived {
 public:
  using Listener = std::function<void(const T& previous, const T& next)>;

  explicit Derived(std::function<T()> compute) : compute_(std::move(compute)) {}
  ~Derived() {
    for (auto& drop : unwatch_) drop();
  }
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;

  // Recomputes on every change of `source`.
  template <class Source>
  Derived& watch(Source& source) {
    int h = source.Listen([this](const auto&, const auto&) { Recompute(); });
    unwatch_.push_back([&source, h] { source.Unlisten(h); });
    return *this;
  }
  // Recomputes only when the selected part changes by value.
  template <class Source, class Select>
  Derived& watch(Source& source, Select select) {
    int h = source.Listen([this, select](const auto& previous, const auto& next) {
      if (!(select(previous) == select(next))) Recompute();
    });
    unwatch_.push_back([&source, h] { source.Unlisten(h); });
    return *this;
  }

  // Computed on first read.
  const T& Read() {
    if (!value_) value_ = compute_();
    return *value_;
  }
  // Not fired at registration.
  int Listen(Listener listener) {
    Read();
    listeners_.emplace(nextId_, std::move(listener));
    return nextId_++;
  }
  void Unlisten(int handle) { listeners_.erase(handle); }

 private:
  void Recompute() {
    if (!value_) return;  // nobody has read it: computed when first read
    T next = compute_();
    if (next == *value_) return;
    T previous = std::exchange(*value_, std::move(next));
    auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) listener(previous, *value_);
  }

  std::function<T()> compute_;
  std::optional<T> value_;
  std::map<int, Listener> listeners_;
  int nextId_ = 1;
  std::vector<std::function<void()>> unwatch_;
};

// One derived provider per argument, made on first use and kept.
template <class Arg, class T>
class Family {
 public:
  using Make = std::function<std::unique_ptr<Derived<T>>(const Arg&)>;
  explicit Family(Make make) : make_(std::move(make)) {}
  Derived<T>& operator()(const Arg& arg) {
    auto it = members_.find(arg);
    if (it == members_.end()) it = members_.emplace(arg, make_(arg)).first;
    return *it->second;
  }
  std::size_t size() const { return members_.size(); }

 private:
  Make make_;
  std::map<Arg, std::unique_ptr<Derived<T>>> members_;
};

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
