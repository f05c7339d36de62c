// Repeated dialing with back-off, shared by the TCP and UDP roads.
#pragma once

#include <functional>

#include "engine/component/slowdown/slowdown.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace veyra::tunnel {

inline constexpr int kRetryAttempts = 10;

using RetrySleeper = component::slowdown::SlowDown::Sleeper;

// Errors no further attempt can mend: no address for the name, the wrong address family, IPv6
// switched off, a connection back into ourselves.
bool ShouldStopRetry(const Error& err);

// Up to kRetryAttempts calls of `dial`, each failure reported to `onError` (may be empty) and
// followed by a back-off wait of 10 ms doubling to 1 s with jitter. Ends early with the last
// error when ShouldStopRetry holds or `ctx` ends during a wait. `sleeper` replaces the wait
// (tests); empty means a timer.
template <class T>
constant::Task<Result<T>> Retry(context::Context ctx,
                                std::function<constant::Task<Result<T>>(context::Context)> dial,
                                std::function<void(const Error&)> onError,
                                RetrySleeper sleeper = {}) {
  auto backoff = component::slowdown::New(std::move(sleeper));
  for (int attempt = 1;; ++attempt) {
    Result<T> r = co_await dial(ctx);
    if (r) co_return r;
    if (onError) onError(r.error());
    if (ShouldStopRetry(r.error())) co_return r;
    Error waited = co_await backoff->Wait(ctx);
    if (!waited.IsNil() || attempt == kRetryAttempts) co_return r;
  }
}

}  // namespace veyra::tunnel
