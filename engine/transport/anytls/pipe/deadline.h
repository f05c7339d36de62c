// A deadline that tasks wait on: unset, pending (a timer runs) or passed. Set moves it between
// these states at any time, also from passed back to unset or pending.
#pragma once

#include <memory>

#include "engine/common/net/signal.h"
#include "engine/constant/conn.h"

namespace veyra::transport::anytls::pipe {

class PipeDeadline {
 public:
  // Timers run on `ex`.
  explicit PipeDeadline(constant::Executor ex);
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // The zero time clears the deadline; a time not in the future makes it pass at once. A timer
  // that has fired but whose action has not run yet is completed here first, so a late timer
  // never marks the new deadline as passed.
  void Set(constant::Deadline t);
  bool Passed() const;
  // Returns once the deadline has passed, or when the awaiter is cancelled.
  constant::Task<void> Wait();

  // `s` is notified every time the deadline passes, until it is removed.
  void AddWaiter(net::Signal* s);
  void RemoveWaiter(net::Signal* s);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace veyra::transport::anytls::pipe
