// A registry of callbacks that each run in a task of their own when a value is emitted.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace veyra::utils {

// How Emit starts a callback; defaults to a thread of its own. The engine installs the runtime.
void SetCallbackSpawner(std::function<void(std::function<void()>)> spawner);
void SpawnCallback(std::function<void()> fn);

template <class T>
class Callback {
  struct State;

 public:
  class Closer {
   public:
    Closer() = default;
    // Removes the callback on the first call; later calls do nothing.
    void Close() {
      if (closed_.exchange(true) || !owner_) return;
      auto s = owner_->lock();
      if (!s) return;
      std::unique_lock lock(s->mu);
      if (entry_) s->fns.erase(*entry_);
    }

   private:
    friend class Callback;
    std::shared_ptr<std::weak_ptr<typename Callback::State>> owner_;
    std::optional<typename std::list<std::shared_ptr<std::function<void(T)>>>::iterator> entry_;
    std::atomic<bool> closed_ = false;
  };

  Callback() : state_(std::make_shared<State>()) {}

  std::shared_ptr<Closer> Register(std::function<void(T)> fn) {
    auto c = std::make_shared<Closer>();
    std::unique_lock lock(state_->mu);
    state_->fns.push_back(std::make_shared<std::function<void(T)>>(std::move(fn)));
    c->owner_ = std::make_shared<std::weak_ptr<State>>(state_);
    c->entry_ = std::prev(state_->fns.end());
    return c;
  }

  // Starts every callback with `v`, each in its own task, without waiting.
  void Emit(T v) {
    std::shared_lock lock(state_->mu);
    for (const auto& fn : state_->fns) SpawnCallback([fn, v] { (*fn)(v); });
  }

 private:
  struct State {
    std::shared_mutex mu;
    std::list<std::shared_ptr<std::function<void(T)>>> fns;
  };
  std::shared_ptr<State> state_;
};

}  // namespace veyra::utils
