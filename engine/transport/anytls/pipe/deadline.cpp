/*
 * Keeps a deadline as a flag plus an optional timer in a shared state, and wakes the registered
 * signals when the flag goes up. Set, the timer's handler and the waiters meet under one mutex,
 * and a generation number decides whether a handler that runs late still counts. Wait loops on the
 * same flag, registered as one more waiter.
 */
#include "engine/transport/anytls/pipe/deadline.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <vector>

namespace veyra::transport::anytls::pipe {

namespace asio = boost::asio;

struct PipeDeadline::State {
  explicit State(constant::Executor e) : ex(std::move(e)) {}
  constant::Executor ex;
  mutable std::mutex mu;
  std::unique_ptr<asio::steady_timer> timer;
  std::uint64_t gen = 0;  // the timer whose action may still close the deadline
  bool passed = false;
  std::vector<net::Signal*> waiters;

  // Call with mu held and passed false. The signals are borrowed, so each must be removed before
  // it dies.
  void Pass() {
    passed = true;
    for (auto* w : waiters) w->Notify();
  }
};

PipeDeadline::PipeDeadline(constant::Executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

PipeDeadline::~PipeDeadline() {
  std::lock_guard lock(s_->mu);
  // A handler already past its weak lock then finds a newer gen and does nothing.
  ++s_->gen;
  s_->timer.reset();
}

void PipeDeadline::Set(constant::Deadline t) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (s.timer) {
    // Nothing cancelled means the timer fired: do its action now; its handler is void below.
    if (s.timer->cancel() == 0 && !s.passed) s.Pass();
    s.timer.reset();
  }
  ++s.gen;
  if (t == constant::Deadline()) {
    s.passed = false;
    return;
  }
  if (t <= constant::DeadlineClock::now()) {
    if (!s.passed) s.Pass();
    return;
  }
  s.passed = false;
  s.timer = std::make_unique<asio::steady_timer>(s.ex, t);
  // The state owns the timer, so the handler holds only a weak pointer; a strong one would form a
  // cycle while the timer is pending. A handler made at gen 4 does nothing once Set has moved gen
  // to 5.
  s.timer->async_wait([w = std::weak_ptr<State>(s_), gen = s.gen](boost::system::error_code ec) {
    if (ec) return;
    auto st = w.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (st->gen == gen && !st->passed) st->Pass();
  });
}

bool PipeDeadline::Passed() const {
  std::lock_guard lock(s_->mu);
  return s_->passed;
}

constant::Task<void> PipeDeadline::Wait() {
  net::Signal sig(s_->ex);
  AddWaiter(&sig);
  struct Unregister {
    PipeDeadline* d;
    net::Signal* s;
    ~Unregister() { d->RemoveWaiter(s); }
  } unregister{this, &sig};
  auto cs = co_await asio::this_coro::cancellation_state;
  while (!Passed() && cs.cancelled() == asio::cancellation_type::none)
    co_await sig.Wait(constant::Deadline());
}

void PipeDeadline::AddWaiter(net::Signal* s) {
  std::lock_guard lock(s_->mu);
  s_->waiters.push_back(s);
}

void PipeDeadline::RemoveWaiter(net::Signal* s) {
  std::lock_guard lock(s_->mu);
  auto& w = s_->waiters;
  w.erase(std::remove(w.begin(), w.end(), s), w.end());
}

}  // namespace veyra::transport::anytls::pipe
