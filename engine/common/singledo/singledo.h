// Runs a function at most once per period and hands its result, value or error, to every
// caller during that period. Usable from plain threads (Do) and coroutines (DoAsync).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/common/errors/error.h"
#include "engine/common/singleflight/signal.h"

namespace veyra::singledo {

template <class T>
struct Result {
  T Val{};
  Error Err;
  bool Shared = false;
};

namespace detail {
const Error& ErrEarlyExit();
}  // namespace detail

template <class T>
class Single {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Single(
      std::chrono::steady_clock::duration wait,
      Clock clock = [] { return std::chrono::steady_clock::now(); })
      : wait_(wait), clock_(std::move(clock)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // fn() -> veyra::Result<T>. A result is reused for `wait` from the start of the run that
  // made it. A thrown failure reaches the caller and every waiter and is not kept.
  template <class F>
  Result<T> Do(F&& fn) {
    auto [run, stored, start] = Begin();
    if (stored) return *stored;
    if (!run.second) {
      run.first->done.Wait();
      return Joined(*run.first);
    }
    Guard g{this, run.first, start};
    try {
      g.Store(fn());
    } catch (...) {
      g.Panic(std::current_exception());
    }
    return g.Lead();
  }

  // fn() -> awaitable<veyra::Result<T>>. A function object holding state that needs
  // destruction (a lambda capturing a shared_ptr, a string...) must be named by the caller and
  // passed as an lvalue: g++ 12 destroys such a temporary twice when it is made inside a
  // co_await expression (a double release). Capture-free and [this]/[&] lambdas may be passed
  // as they are.
  template <class F>
  boost::asio::awaitable<Result<T>> DoAsync(F&& fn) {
    static_assert(
        std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
        "name a function object with captures that need destruction before passing it");
    return DoAsyncCopy<std::remove_cvref_t<F>>(std::forward<F>(fn));
  }

  // The next Do runs the function again.
  void Reset() {
    std::lock_guard lock(mux_);
    last_.reset();
  }

 private:
  // The function is a copy of its own in the frame.
  template <class F>
  boost::asio::awaitable<Result<T>> DoAsyncCopy(F fn) {
    auto [run, stored, start] = Begin();
    if (stored) co_return *stored;
    if (!run.second) {
      co_await run.first->done.AsyncWait();
      co_return Joined(*run.first);
    }
    Guard g{this, run.first, start};
    try {
      g.Store(co_await fn());
    } catch (...) {
      g.Panic(std::current_exception());
    }
    co_return g.Lead();
  }

  struct Run {
    singleflight::Signal done;
    T val{};
    Error err;
    std::exception_ptr panic;
  };
  using TimePoint = std::chrono::steady_clock::time_point;

  // Completes the run once, also when a coroutine frame is destroyed before it returns.
  struct Guard {
    Single* s;
    std::shared_ptr<Run> run;
    TimePoint start;
    bool done = false;

    void Store(veyra::Result<T>&& r) {
      if (r)
        run->val = std::move(*r);
      else
        run->err = std::move(r.error());
    }
    void Panic(std::exception_ptr ep) { run->panic = ep; }
    void Complete() {
      done = true;
      {
        std::lock_guard lock(s->mux_);
        if (s->call_ == run) s->call_.reset();
        if (!run->panic) {
          s->result_ = Result<T>{run->val, run->err, true};
          s->last_ = start;
        }
      }
      run->done.Set();
    }
    Result<T> Lead() {
      Complete();
      if (run->panic) std::rethrow_exception(run->panic);
      return Result<T>{run->val, run->err, false};
    }
    ~Guard() {
      if (done) return;
      run->err = detail::ErrEarlyExit();
      // Not kept: the next caller runs the function again.
      done = true;
      {
        std::lock_guard lock(s->mux_);
        if (s->call_ == run) s->call_.reset();
      }
      run->done.Set();
    }
  };

  struct Begun {
    std::pair<std::shared_ptr<Run>, bool> run;  // the run, and whether this caller leads it
    std::optional<Result<T>> stored;
    TimePoint start;
  };
  Begun Begin() {
    std::lock_guard lock(mux_);
    TimePoint now = clock_();
    if (last_ && now < *last_ + wait_) return {{nullptr, false}, result_, now};
    if (call_) return {{call_, false}, std::nullopt, now};
    call_ = std::make_shared<Run>();
    return {{call_, true}, std::nullopt, now};
  }

  static Result<T> Joined(const Run& r) {
    if (r.panic) std::rethrow_exception(r.panic);
    return Result<T>{r.val, r.err, true};
  }

  const std::chrono::steady_clock::duration wait_;
  const Clock clock_;
  std::mutex mux_;
  std::optional<TimePoint> last_;
  std::shared_ptr<Run> call_;
  Result<T> result_;
};

template <class T>
std::unique_ptr<Single<T>> NewSingle(std::chrono::steady_clock::duration wait) {
  return std::make_unique<Single<T>>(wait);
}

}  // namespace veyra::singledo
