// A first-come first-served lock that coroutines wait for without holding a thread, so it may
// be held across co_await.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "engine/common/net/signal.h"
#include "engine/constant/conn.h"

namespace veyra::net {

class AsyncMutex {
 public:
  explicit AsyncMutex(constant::Executor ex) : ex_(std::move(ex)) {}

  // False when the awaiter was cancelled before it got the lock.
  constant::Task<bool> Lock() {
    namespace asio = boost::asio;
    std::optional<Waiter> w;
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        held_ = true;
        co_return true;
      }
      w.emplace(ex_);
      q_.push_back(&*w);
    }
    // A frame destroyed while queued must not stay in the queue.
    struct Dequeue {
      AsyncMutex& m;
      Waiter& w;
      ~Dequeue() {
        std::lock_guard lock(m.mu_);
        m.q_.erase(std::remove(m.q_.begin(), m.q_.end(), &w), m.q_.end());
      }
    } dequeue{*this, *w};
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      co_await w->sig.Wait(constant::Deadline());
      std::lock_guard lock(mu_);
      if (w->granted) co_return true;
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

  // Hands the lock to the first waiter, if any.
  void Unlock() {
    std::lock_guard lock(mu_);
    if (q_.empty()) {
      held_ = false;
      return;
    }
    Waiter* w = q_.front();
    q_.pop_front();
    w->granted = true;
    w->sig.Notify();
  }

 private:
  struct Waiter {
    explicit Waiter(const constant::Executor& ex) : sig(ex) {}
    net::Signal sig;
    bool granted = false;
  };
  constant::Executor ex_;
  std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter*> q_;
};

}  // namespace veyra::net
