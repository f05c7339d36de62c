#include "app/controller/debouncer.h"

namespace veyra::app::controller {

void Debouncer::debounce(model::DebounceTag tag, const std::string& key,
                         std::function<void()> action, Millis duration) {
  // The old timer goes with its entry; firing removes the entry before the action runs, so the
  // action may debounce its own tag again.
  Key k{tag, key};
  timers_[k] = clock_.Start(duration, [this, k, action = std::move(action)]() mutable {
    auto run = std::move(action);
    auto self = std::move(timers_[k]);
    timers_.erase(k);
    run();
  });
}

void Debouncer::cancelDebounce(model::DebounceTag tag, const std::string& key) {
  auto it = timers_.find(Key{tag, key});
  if (it != timers_.end()) it->second.reset();
}

void Debouncer::cancelAll(model::DebounceTag tag) {
  for (auto& [k, timer] : timers_)
    if (k.first == tag) timer.reset();
}

bool Debouncer::pending(model::DebounceTag tag, const std::string& key) const {
  auto it = timers_.find(Key{tag, key});
  return it != timers_.end() && it->second && !it->second->Fired();
}

}  // namespace veyra::app::controller
