// Collapses bursts of one request into one run after a quiet period.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "app/controller/clock.h"
#include "app/model/enums.h"

namespace veyra::app::controller {

// One pending run per tag: a new request replaces the pending one. A run that has started is
// never cancelled; a later request arms a new run beside it.
class Debouncer {
 public:
  static constexpr Millis kDefault{600};
  explicit Debouncer(Clock& clock) : clock_(clock) {}

  void debounce(model::DebounceTag tag, std::function<void()> action, Millis duration = kDefault);
  void cancelDebounce(model::DebounceTag tag);
  bool pending(model::DebounceTag tag) const;

 private:
  Clock& clock_;
  std::map<model::DebounceTag, std::unique_ptr<Timer>> timers_;
};

}  // namespace veyra::app::controller
