#include "app/controller/debouncer.h"

namespace veyra::app::controller {

void Debouncer::debounce(model::DebounceTag tag, std::function<void()> action, Millis duration) {
  // The old timer goes with its entry; firing removes the entry before the action runs, so the
  // action may debounce its own tag again.
  timers_[tag] = clock_.Start(duration, [this, tag, action = std::move(action)]() mutable {
    auto run = std::move(action);
    auto self = std::move(timers_[tag]);
    timers_.erase(tag);
    run();
  });
}

void Debouncer::cancelDebounce(model::DebounceTag tag) {
  auto it = timers_.find(tag);
  if (it != timers_.end()) it->second.reset();
}

bool Debouncer::pending(model::DebounceTag tag) const {
  auto it = timers_.find(tag);
  return it != timers_.end() && it->second && !it->second->Fired();
}

}  // namespace veyra::app::controller
