// The one-second loop of a running proxy (run time and traffic). Its fields are GlobalState's;
// the loop runs its tasks one after another and arms the next pass 1 s after the last one ended.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/controller/clock.h"
#include "app/model/values.h"

namespace veyra::app::controller {

class UpdateTaskLoop {
 public:
  using UpdateTask = std::function<QCoro::Task<>()>;
  static constexpr Millis kTick{1000};

  // `startListener`: the engine's "startListener", awaited before the first pass.
  UpdateTaskLoop(Clock& clock, std::function<QCoro::Task<bool>()> startListener);
  ~UpdateTaskLoop();

  // Marks the run start (when unset), sends "startListener", then runs the loop; given tasks
  // replace the loop's list.
  QCoro::Task<> startUpdateTasks(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
  // One pass, unless the timer is armed and has not fired; then the next one 1 s after it ends.
  QCoro::Task<> runUpdateTasks(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
  // Cancels the timer; a pass running now arms no next one.
  void stopUpdateLoop();

  std::optional<model::DateTime> runStartTime;
  std::unique_ptr<Timer> tickTimer;
  std::vector<UpdateTask> tickTasks;

 private:
  Clock& clock_;
  std::function<QCoro::Task<bool>()> startListener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::uint64_t epoch_ = 0;  // bumped by a stop
};

}  // namespace veyra::app::controller
