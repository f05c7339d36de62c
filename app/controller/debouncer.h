// Collapses bursts of one request into one run after a quiet period.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/controller/clock.h"
#include "app/model/enums.h"

namespace veyra::app::controller {

// One pending run per tag (or per tag and key): a new request replaces the pending one of the
// same tag and key. A run that has started is never cancelled; a later request arms a new run
// beside it.
class Debouncer {
 public:
  static constexpr Millis kDefault{600};
  explicit Debouncer(Clock& clock) : clock_(clock) {}

  void debounce(model::DebounceTag tag, std::function<void()> action, Millis duration = kDefault) {
    debounce(tag, {}, std::move(action), duration);
  }
  void cancelDebounce(model::DebounceTag tag) { cancelDebounce(tag, {}); }
  bool pending(model::DebounceTag tag) const { return pending(tag, {}); }

  // The keyed form: requests of one tag with different keys do not replace each other.
  void debounce(model::DebounceTag tag, const std::string& key, std::function<void()> action,
                Millis duration = kDefault);
  void cancelDebounce(model::DebounceTag tag, const std::string& key);
  // Every pending run of the tag, whatever its key.
  void cancelAll(model::DebounceTag tag);
  bool pending(model::DebounceTag tag, const std::string& key) const;

 private:
  using Key = std::pair<model::DebounceTag, std::string>;
  Clock& clock_;
  std::map<Key, std::unique_ptr<Timer>> timers_;
};

}  // namespace veyra::app::controller
