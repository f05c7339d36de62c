// Runs keyed tasks in parallel, optionally at most n at once, keeps the first failure and
// cancels the batch's context when it happens (running tasks see the cancelled context).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/common/batch/wait_group.h"
#include "engine/common/runtime/runtime.h"
#include "engine/context/context.h"

namespace veyra::batch {

// The first failure: the task's key and its error.
struct Error {
  std::string Key;
  veyra::Error Err;
};

struct Settings {
  int concurrency = 0;  // 0: no limit
};
struct Option {
  std::function<void(Settings&)> apply;
};
inline Option WithConcurrencyNum(int n) {
  return {[n](Settings& s) { s.concurrency = n; }};
}

namespace detail {
// A task that throws counts as failed with the exception's text.
veyra::Error FromException(std::exception_ptr ep);
}  // namespace detail

// A handle; copies share one batch. Use once: Go the tasks, then Wait.
template <class T>
class Batch {
 public:
  // fn() -> asio::awaitable<veyra::Result<T>>, started in a task of its own; only the error
  // is kept.
  template <class F>
  void Go(std::string key, F fn) {
    s_->wg.Add();
    boost::asio::co_spawn(
        boost::asio::make_strand(s_->ex),
        [s = s_, key = std::move(key),
         fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
          struct Finish {
            State& s;
            ~Finish() {
              if (s.tokens) s.tokens->try_send(boost::system::error_code());
              s.wg.Done();
            }
          };
          if (s->tokens) co_await s->tokens->async_receive(boost::asio::use_awaitable);
          Finish finish{*s};
          veyra::Error err;
          try {
            auto r = co_await fn();
            if (!r) err = std::move(r.error());
          } catch (...) {
            err = detail::FromException(std::current_exception());
          }
          if (!err.IsNil()) s->Fail(key, std::move(err));
        },
        boost::asio::detached);
  }

  // Waits for every task, cancels the context (also when nothing failed) and returns the
  // first failure.
  boost::asio::awaitable<std::optional<Error>> Wait() {
    co_await s_->wg.Wait();
    s_->cancel();
    std::lock_guard lock(s_->mu);
    co_return s_->err;
  }

  template <class U, class... O>
  friend std::pair<Batch<U>, context::Context> New(const context::Context& parent,
                                                   const O&... opts);

 private:
  using Tokens = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct State {
    boost::asio::any_io_executor ex;
    std::unique_ptr<Tokens> tokens;
    WaitGroup wg;
    std::mutex mu;
    std::optional<Error> err;
    context::CancelFunc cancel;

    void Fail(const std::string& key, veyra::Error e) {
      {
        std::lock_guard lock(mu);
        if (err) return;
        err = Error{key, std::move(e)};
      }
      cancel();
    }
  };
  Batch() : s_(std::make_shared<State>()) {}
  std::shared_ptr<State> s_;
};

// A batch with a cancellable context derived from `parent`; options apply in order.
template <class T, class... O>
std::pair<Batch<T>, context::Context> New(const context::Context& parent, const O&... opts) {
  Settings settings;
  (opts.apply(settings), ...);
  auto [ctx, cancel] = context::WithCancel(parent);
  Batch<T> b;
  b.s_->ex = runtime::DefaultExecutor();
  b.s_->cancel = std::move(cancel);
  if (settings.concurrency > 0) {
    auto n = static_cast<std::size_t>(settings.concurrency);
    b.s_->tokens = std::make_unique<typename Batch<T>::Tokens>(b.s_->ex, n);
    for (std::size_t i = 0; i < n; ++i) b.s_->tokens->try_send(boost::system::error_code());
  }
  return {std::move(b), std::move(ctx)};
}

}  // namespace veyra::batch
