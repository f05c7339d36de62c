/*
 * Computes growing waits between attempts and sleeps for them, giving up early when the context
 * ends. SlowDown::Wait takes the next duration from its Backoff, which counts the attempt, and
 * hands it to the sleeper, by default a timer raced against the context. The count goes up even if
 * the sleep is cut short.
 */
#include "engine/component/slowdown/slowdown.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <random>

namespace veyra::component::slowdown {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

double Uniform01() {
  // One generator per thread needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

asio::awaitable<Error> TimerSleep(context::Context ctx, std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  // An already ended context returns at once, without arming the timer.
  if (ctx.Done()) co_return ctx.Err();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  if (r.index() == 1) co_return ctx.Err();
  co_return Error();
}

}  // namespace

std::chrono::nanoseconds Backoff::ForAttempt(double attempt) const {
  auto min = Min > 0ns ? Min : std::chrono::nanoseconds(100ms);
  auto max = Max > 0ns ? Max : std::chrono::nanoseconds(10s);
  double factor = Factor > 0 ? Factor : 2;
  if (min >= max) return max;
  double minf = static_cast<double>(min.count());
  double grown = minf * std::pow(factor, attempt);
  // With Min 10 ms, factor 2 and attempt 3, grown is 80 ms and jitter picks a value between 10 and
  // 80 ms.
  double dur = Jitter ? minf + Uniform01() * (grown - minf) : grown;
  // Also catches an infinite growth; NaN (a NaN attempt) falls to the clamp below.
  if (dur > static_cast<double>(std::numeric_limits<std::int64_t>::max())) return max;
  // Written as a negation because each comparison with NaN is false; the cast below must not see
  // one.
  if (!(dur >= minf)) return min;
  auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(dur));
  if (d < min) return min;
  if (d > max) return max;
  return d;
}

std::chrono::nanoseconds Backoff::Duration() {
  // fetch_add gives the old count, so the first wait uses attempt 0, which is Min.
  return ForAttempt(static_cast<double>(attempt_.fetch_add(1)));
}

SlowDown::SlowDown(Backoff b, Sleeper sleeper)
    : backoff_(b), sleep_(sleeper ? std::move(sleeper) : Sleeper(TimerSleep)) {}

asio::awaitable<Error> SlowDown::Wait(context::Context ctx) {
  co_return co_await sleep_(ctx, backoff_.Duration());
}

// Growth passes the 1 s cap at attempt 7, where 10 ms × 128 is 1.28 s.
std::unique_ptr<SlowDown> New(SlowDown::Sleeper sleeper) {
  Backoff b;
  b.Min = 10ms;
  b.Max = 1s;
  b.Factor = 2;
  b.Jitter = true;
  return std::make_unique<SlowDown>(b, std::move(sleeper));
}

}  // namespace veyra::component::slowdown
