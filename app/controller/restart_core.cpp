/*
 * Brings the engine back in a fixed order: process, set-up, then the update loop, which starts
 * only if isRunning answers true after the set-up.
 */
#include "app/controller/restart_core.h"

namespace veyra::app::controller {

QCoro::Task<> restartCore(CoreService& service, RestartSteps steps) {
  co_await service.startCoreProcess();
  if (steps.initCore) co_await steps.initCore();
  if (steps.loop && steps.isRunning && steps.isRunning()) co_await steps.loop->startUpdateTasks();
}

void installEngineRestart(CoreService& service, RestartSteps steps, std::function<void()> gaveUp) {
  // The stored handler keeps its own copy of steps but only a reference to service.
  service.SetRestartHandler([&service, steps] { return restartCore(service, steps); });
  service.SetGaveUpHandler(std::move(gaveUp));
}

}  // namespace veyra::app::controller
