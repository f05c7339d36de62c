/*
 * Tracks listener registrations and timers in two maps, keyed by handles from one shared counter,
 * and adjusts the process-wide counts whenever an entry comes or goes. An entry leaves its map
 * before its callback runs, so the callback can safely re-enter the state and nothing is given
 * back twice. Once released, the state hands out handle 0, which no entry ever has because
 * counting starts at 1.
 */
#include "app/screens/widgets/screen_state.h"

namespace veyra::app::screens {
namespace {

ScreenState::LiveCounts live;

}  // namespace

ScreenState::LiveCounts ScreenState::liveCounts() { return live; }

ScreenState::ScreenState(controller::Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {
  ++live.states;
}

ScreenState::~ScreenState() {
  release();
  --live.states;
}

int ScreenState::hold(std::function<void()> unregister) {
  const int handle = next_++;
  listeners_.emplace(handle, std::move(unregister));
  ++live.listeners;
  return handle;
}

void ScreenState::unlisten(int handle) {
  auto it = listeners_.find(handle);
  if (it == listeners_.end()) return;
  // Moved out first, since erasing the entry destroys the stored function.
  auto unregister = std::move(it->second);
  listeners_.erase(it);
  --live.listeners;
  unregister();
}

int ScreenState::after(controller::Millis delay, std::function<void()> fn) {
  if (released_) return 0;
  const int handle = next_++;
  // The entry goes before fn runs, so fn may start the next timer or release the state.
  auto timer = clock_.Start(delay, [this, handle, fn = std::move(fn)] {
    auto it = timers_.find(handle);
    if (it == timers_.end()) return;
    // Keeps the timer object alive while fn runs, even if fn releases the state and clears the
    // map.
    auto self = std::move(it->second);
    timers_.erase(it);
    --live.timers;
    fn();
  });
  timers_.emplace(handle, std::move(timer));
  ++live.timers;
  return handle;
}

void ScreenState::cancel(int handle) {
  auto it = timers_.find(handle);
  if (it == timers_.end()) return;
  // Nothing else stops the timer: it is destroyed when this local goes out of scope.
  auto timer = std::move(it->second);
  timers_.erase(it);
  --live.timers;
}

void ScreenState::release() {
  if (released_) return;
  // Raised before anything is given back, so a callback that calls listen or after during the
  // teardown registers nothing.
  released_ = true;
  live.timers -= static_cast<std::ptrdiff_t>(timers_.size());
  timers_.clear();
  // Emptying the member first means an unregister callback that calls unlisten finds no entry and
  // cannot disturb this loop.
  auto listeners = std::exchange(listeners_, {});
  live.listeners -= static_cast<std::ptrdiff_t>(listeners.size());
  for (auto& [handle, unregister] : listeners) unregister();
}

}  // namespace veyra::app::screens
