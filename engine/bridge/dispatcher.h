// The dispatcher: one table from method name to its action. A name not in the table is
// answered with the action's "default-value". Action files add their rows with RegisterAction.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "engine/bridge/protocol.h"
#include "engine/constant/conn.h"

namespace veyra::bridge {

// Writes the one result line of an action.
using ReplyFn = std::function<void(Json data)>;
// One method. It answers through `reply` exactly once, from its own task or a later one.
using ActionFn = std::function<constant::Task<void>(Action action, ReplyFn reply)>;

class Dispatcher {
 public:
  void Register(std::string method, ActionFn fn);
  // Runs the method the action names (letter case counts).
  constant::Task<void> Handle(Action action, ReplyFn reply) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ActionFn, std::less<>> table_;
};

// The engine's table, with the actions of this package registered.
Dispatcher& DefaultDispatcher();
void RegisterAction(std::string method, ActionFn fn);

// `handleAction`: the default table's Handle.
constant::Task<void> handleAction(Action action, ReplyFn reply);

}  // namespace veyra::bridge
