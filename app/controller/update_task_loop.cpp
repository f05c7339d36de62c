/*
 * Runs a list of coroutine tasks in passes, one per tick. A start awaits the listener and goes on
 * into the first pass; a pass that runs to its end arms the timer for the next. After the listener
 * or a task is awaited, a check ends the work if the loop was destroyed or, within a pass,
 * stopped.
 */
#include "app/controller/update_task_loop.h"

namespace veyra::app::controller {

UpdateTaskLoop::UpdateTaskLoop(Clock& clock, std::function<QCoro::Task<bool>()> startListener)
    : clock_(clock), startListener_(std::move(startListener)) {}

UpdateTaskLoop::~UpdateTaskLoop() { *alive_ = false; }

QCoro::Task<> UpdateTaskLoop::startUpdateTasks(std::optional<std::vector<UpdateTask>> tasks) {
  auto alive = alive_;
  if (!runStartTime) runStartTime = model::DateTime::Now();
  if (startListener_) {
    co_await startListener_();
    if (!*alive) co_return;
  }
  co_await runUpdateTasks(std::move(tasks));
}

QCoro::Task<> UpdateTaskLoop::runUpdateTasks(std::optional<std::vector<UpdateTask>> tasks) {
  // An armed timer that has not fired means a pass is already due, so this call ends and its
  // `tasks` are dropped.
  if (tickTimer && !tickTimer->Fired()) co_return;
  auto alive = alive_;
  const std::uint64_t epoch = epoch_;
  if (tasks) tickTasks = std::move(*tasks);
  // The pass walks a copy, because tickTasks can be replaced while a task is suspended.
  const std::vector<UpdateTask> pass = tickTasks;
  for (const UpdateTask& task : pass) {
    co_await task();
    if (!*alive || epoch != epoch_) co_return;
  }
  tickTimer.reset();
  tickTimer = clock_.Start(kTick, [this] { runUpdateTasks(); });
}

void UpdateTaskLoop::stopUpdateLoop() {
  ++epoch_;
  tickTimer.reset();
}

}  // namespace veyra::app::controller
