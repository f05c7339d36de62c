// A counting semaphore that coroutines wait for without holding a thread, first come first
// served; a slot may be held across co_await.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "engine/common/net/signal.h"
#include "engine/constant/conn.h"

namespace veyra::net {

class AsyncSemaphore {
 public:
  AsyncSemaphore(constant::Executor ex, std::size_t slots) : ex_(std::move(ex)), free_(slots) {}

  // False when the awaiter was cancelled before it got a slot.
  constant::Task<bool> Acquire() {
    namespace asio = boost::asio;
    std::optional<Waiter> w;
    {
      std::lock_guard lock(mu_);
      if (free_ > 0 && q_.empty()) {
        --free_;
        co_return true;
      }
      w.emplace(ex_);
      q_.push_back(&*w);
    }
    // A frame destroyed while queued must not stay in the queue; a slot granted to it after
    // it gave up goes back.
    struct Dequeue {
      AsyncSemaphore& s;
      Waiter& w;
      bool keep = false;
      ~Dequeue() {
        bool giveBack = false;
        {
          std::lock_guard lock(s.mu_);
          s.q_.erase(std::remove(s.q_.begin(), s.q_.end(), &w), s.q_.end());
          giveBack = w.granted && !keep;
        }
        if (giveBack) s.Release();
      }
    } dequeue{*this, *w};
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      co_await w->sig.Wait(constant::Deadline());
      std::lock_guard lock(mu_);
      if (w->granted) {
        dequeue.keep = true;
        co_return true;
      }
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

  // Hands the slot to the first waiter, if any.
  void Release() {
    std::lock_guard lock(mu_);
    if (q_.empty()) {
      ++free_;
      return;
    }
    Waiter* w = q_.front();
    q_.pop_front();
    w->granted = true;
    w->sig.Notify();
  }

  std::size_t Free() const {
    std::lock_guard lock(mu_);
    return free_;
  }
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(const constant::Executor& ex) : sig(ex) {}
    Signal sig;
    bool granted = false;
  };
  constant::Executor ex_;
  mutable std::mutex mu_;
  std::size_t free_;
  std::deque<Waiter*> q_;
};

}  // namespace veyra::net
