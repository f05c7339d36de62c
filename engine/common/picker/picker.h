// Runs alternative tasks in parallel and keeps the first success, cancelling the others. A
// failure is only kept (the first one); it does not stop tasks already running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/common/batch/batch.h"
#include "engine/common/batch/wait_group.h"
#include "engine/common/runtime/runtime.h"
#include "engine/context/context.h"

namespace veyra::picker {

// A handle; copies share one picker. Used once per lookup.
template <class T>
class Picker {
 public:
  // fn() -> asio::awaitable<veyra::Result<T>>; tasks should watch the picker's context.
  template <class F>
  void Go(F fn) {
    s_->wg.Add();
    boost::asio::co_spawn(
        boost::asio::make_strand(s_->ex),
        [s = s_, fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
          struct Finish {
            State& s;
            ~Finish() { s.wg.Done(); }
          } finish{*s};
          veyra::Result<T> r;
          try {
            r = co_await fn();
          } catch (...) {
            r = Unexpected(batch::detail::FromException(std::current_exception()));
          }
          if (r) {
            bool first = false;
            {
              std::lock_guard lock(s->mu);
              if (!s->won) {
                s->won = true;
                s->result = std::move(*r);
                first = true;
              }
            }
            if (first) s->cancel();
          } else {
            std::lock_guard lock(s->mu);
            if (s->err.IsNil()) s->err = std::move(r.error());
          }
        },
        boost::asio::detached);
  }

  // Waits for every task, cancels the context and returns the first success, or T{} when
  // none succeeded (see Error).
  boost::asio::awaitable<T> Wait() {
    co_await s_->wg.Wait();
    s_->cancel();
    std::lock_guard lock(s_->mu);
    co_return s_->result;
  }

  // The first failure, or nil.
  veyra::Error Error() const {
    std::lock_guard lock(s_->mu);
    return s_->err;
  }

  // Cancels the context early; always nil.
  veyra::Error Close() {
    s_->cancel();
    return veyra::Error();
  }

  template <class U>
  friend std::pair<Picker<U>, context::Context> WithTimeout(const context::Context& parent,
                                                            context::Clock::duration timeout,
                                                            boost::asio::any_io_executor ex);

 private:
  struct State {
    boost::asio::any_io_executor ex;
    batch::WaitGroup wg;
    mutable std::mutex mu;
    bool won = false;
    T result{};
    veyra::Error err;
    context::CancelFunc cancel;
  };
  Picker() : s_(std::make_shared<State>()) {}
  std::shared_ptr<State> s_;
};

// A picker whose context ends after `timeout` or when the picker cancels it. Its tasks run on
// `ex`: the caller's own executor keeps a short exchange on one thread.
template <class T>
std::pair<Picker<T>, context::Context> WithTimeout(
    const context::Context& parent, context::Clock::duration timeout,
    boost::asio::any_io_executor ex = runtime::DefaultExecutor()) {
  auto [ctx, cancel] = context::WithTimeout(parent, timeout);
  Picker<T> p;
  p.s_->ex = std::move(ex);
  p.s_->cancel = std::move(cancel);
  return {std::move(p), std::move(ctx)};
}

}  // namespace veyra::picker
