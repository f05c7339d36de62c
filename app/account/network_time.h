// The clock check: the time service's time against the computer's wall clock.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/controller/clock.h"

namespace veyra::app::controller {
class GlobalState;
}

namespace veyra::app::account {

struct NetworkTime {
  bool skewed = false;
  std::optional<std::int64_t> serverTime;  // seconds since the epoch
  bool operator==(const NetworkTime&) const = default;
};

// Milliseconds since the epoch.
std::int64_t systemWallMillis();

struct NetworkTimeCheck {
  controller::GlobalState* state = nullptr;  // the proxy decision and the transfer's clock
  std::string timeService;                   // empty: no time service, no request
  std::function<std::int64_t()> wallMillis = systemWallMillis;
  controller::Millis timeout{5000};
};

// GET timeService + "/checktime?otype=json"; the JSON between the body's first "{" and last "}"
// gives "t" in seconds. Skewed when it differs from the wall clock by more than 40 s. A status
// other than 200 or any failure (console line "Error checking network time: "): (false, none).
QCoro::Task<NetworkTime> checkNetworkTime(NetworkTimeCheck check);

}  // namespace veyra::app::account
