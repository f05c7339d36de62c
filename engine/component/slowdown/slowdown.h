// Exponential back-off with jitter, and a guard that makes a run of failing calls wait.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/errors/error.h"
#include "engine/context/context.h"

namespace veyra::component::slowdown {

class Backoff {
 public:
  double Factor = 0;  // 0 or less: 2
  bool Jitter = false;
  std::chrono::nanoseconds Min{0};  // 0 or less: 100 ms
  std::chrono::nanoseconds Max{0};  // 0 or less: 10 s

  Backoff() = default;
  Backoff(const Backoff& o)
      : Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max), attempt_(o.attempt_.load()) {}

  // Min × Factor^attempt (with Jitter drawn uniformly between Min and that), within [Min, Max];
  // Max when Min >= Max.
  std::chrono::nanoseconds ForAttempt(double attempt) const;
  // The wait for the current attempt, counting it.
  std::chrono::nanoseconds Duration();
  void Reset() { attempt_.store(0); }

 private:
  std::atomic<std::uint64_t> attempt_{0};
};

class SlowDown {
 public:
  // Waits `d` or until `ctx` ends, giving nil or the context's error. Replaceable for tests.
  using Sleeper = std::function<boost::asio::awaitable<Error>(const context::Context&,
                                                              std::chrono::nanoseconds)>;

  explicit SlowDown(Backoff b, Sleeper sleeper = {});

  // Waits the next back-off; the context's error when it ends first.
  boost::asio::awaitable<Error> Wait(context::Context ctx);

  // Guarded-call bookkeeping (see Do).
  std::int64_t ErrTimes() const { return errTimes_.load(); }
  void Succeeded() {
    errTimes_.store(0);
    backoff_.Reset();
  }
  void Failed() { errTimes_.fetch_add(1); }

 private:
  std::atomic<std::int64_t> errTimes_{0};
  Backoff backoff_;
  Sleeper sleep_;
};

// Min 10 ms, Max 1 s, Factor 2, with jitter.
std::unique_ptr<SlowDown> New(SlowDown::Sleeper sleeper = {});

// Runs fn() -> awaitable<Result<T>>. After more than 10 failures in a row every call waits
// first (returning the context's error, without calling fn, when it ends during the wait);
// a success resets the count and the back-off.
template <class F>
auto Do(SlowDown& s, context::Context ctx, F fn) -> decltype(fn()) {
  using R = typename decltype(fn())::value_type;
  if (s.ErrTimes() > 10) {
    Error err = co_await s.Wait(ctx);
    if (!err.IsNil()) co_return R(Unexpected(std::move(err)));
  }
  R r = co_await fn();
  if (r)
    s.Succeeded();
  else
    s.Failed();
  co_return r;
}

}  // namespace veyra::component::slowdown
