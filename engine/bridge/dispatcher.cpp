/*
 * Keeps action functions in one mutex-guarded table and runs the one an incoming action names;
 * registering a name again replaces the earlier function.
 */
#include "engine/bridge/dispatcher.h"

namespace veyra::bridge {

void Dispatcher::Register(std::string method, ActionFn fn) {
  std::lock_guard lock(mu_);
  table_[std::move(method)] = std::move(fn);
}

constant::Task<void> Dispatcher::Handle(Action action, ReplyFn reply) const {
  // Copied out under the lock, which is released before the action runs, so a long action blocks
  // no other lookup and may itself register rows.
  ActionFn fn;
  {
    std::lock_guard lock(mu_);
    if (auto it = table_.find(action.method); it != table_.end()) fn = it->second;
  }
  if (!fn) {
    reply(std::move(action.defaultValue));
    co_return;
  }
  auto run = fn(std::move(action), std::move(reply));
  co_await std::move(run);
}

void RegisterAction(std::string method, ActionFn fn) {
  DefaultDispatcher().Register(std::move(method), std::move(fn));
}

constant::Task<void> handleAction(Action action, ReplyFn reply) {
  auto run = DefaultDispatcher().Handle(std::move(action), std::move(reply));
  co_await std::move(run);
}

}  // namespace veyra::bridge
