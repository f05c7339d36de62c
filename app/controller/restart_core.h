// The app controller's reaction to a lost engine: a fresh engine, its set-up again, and the
// one-second loop resumed when the proxy was running.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>

#include "app/controller/core_service.h"
#include "app/controller/update_task_loop.h"

namespace veyra::app::controller {

struct RestartSteps {
  std::function<QCoro::Task<>()> initCore;  // the controller's first set-up and apply
  std::function<bool()> isRunning;          // the run time holds a value
  UpdateTaskLoop* loop = nullptr;
};

QCoro::Task<> restartCore(CoreService& service, RestartSteps steps);

// The link's restart runs restartCore with `steps`; its give-up runs `gaveUp` (the proxy
// stopped, which clears the system proxy).
void installEngineRestart(CoreService& service, RestartSteps steps, std::function<void()> gaveUp);

}  // namespace veyra::app::controller
