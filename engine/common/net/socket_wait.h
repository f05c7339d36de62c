// Readiness waits with deadlines for the engine's sockets (internal to this package). A deadline
// cancels only the wait for readiness, never a transfer, so no byte or datagram is lost.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "engine/constant/conn.h"

namespace veyra::net::detail {

namespace asio = boost::asio;
using constant::Deadline;

// One direction's deadline and the signal that cancels its pending readiness wait.
struct Side {
  std::atomic<Deadline::rep> deadline{0};  // ticks since the clock's epoch; 0 = none
  // Made on the first wait under a deadline: most relayed connections never set one. It stays
  // armed across waits and is not moved when the deadline moves later (a flow pushing its idle
  // deadline on every datagram would re-arm it every time): when it fires before the deadline,
  // the wait looks again and arms it anew.
  std::unique_ptr<asio::steady_timer> timer;
  bool timerArmed = false;
  Deadline timerAt;
  asio::cancellation_signal cancel;
  bool waiting = false;  // touched on the socket's strand only, as `timer`

  void CancelTimer() {
    if (timer) timer->cancel();
    timerArmed = false;
  }

  Deadline Load() const { return Deadline(Deadline::duration(deadline.load())); }
  bool Passed() const {
    Deadline d = Load();
    return d != Deadline() && d <= constant::DeadlineClock::now();
  }
  void Store(Deadline t) { deadline = t.time_since_epoch().count(); }
};

// Wakes a pending wait on `s` so that it looks at its state again; `owner` keeps `s` alive.
inline void Kick(const constant::Executor& ex, std::weak_ptr<void> owner, Side& s) {
  asio::dispatch(ex, [w = std::move(owner), &s] {
    if (auto self = w.lock(); self && s.waiting) s.cancel.emit(asio::cancellation_type::all);
  });
}

// After a deadline change: wakes a pending wait only when its armed timer would fire too late
// for the new deadline. A later or cleared deadline is seen when the armed timer fires.
inline void KickDeadline(const constant::Executor& ex, std::weak_ptr<void> owner, Side& s) {
  asio::dispatch(ex, [w = std::move(owner), &s] {
    auto self = w.lock();
    if (!self || !s.waiting) return;
    Deadline dl = s.Load();
    if (dl == Deadline() || (s.timerArmed && s.timerAt <= dl)) return;
    s.cancel.emit(asio::cancellation_type::all);
  });
}

// Waits until `sock` is ready for `type`; ends with ErrNetClosing() once `closed`, ErrTimeout()
// at the deadline, ErrCanceled() when the awaiting coroutine is cancelled.
template <class Socket>
constant::Task<Result<void>> WaitReady(Socket& sock, const std::atomic<bool>& closed, Side& s,
                                       std::weak_ptr<void> owner,
                                       asio::socket_base::wait_type type) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto parent = cs.slot();
  // The awaiting coroutine's own cancellation (a `||` race) is forwarded to our signal.
  if (parent.is_connected()) parent.assign([&s](asio::cancellation_type t) { s.cancel.emit(t); });
  struct Unhook {
    asio::cancellation_slot& p;
    ~Unhook() {
      if (p.is_connected()) p.clear();
    }
  } unhook{parent};

  for (;;) {
    if (closed.load()) co_return Unexpected(ErrNetClosing());
    if (cs.cancelled() != asio::cancellation_type::none) co_return Unexpected(ErrCanceled());
    Deadline dl = s.Load();
    if (dl != Deadline() && dl <= constant::DeadlineClock::now())
      co_return Unexpected(ErrTimeout());
    if (dl != Deadline() && (!s.timerArmed || s.timerAt > dl)) {
      if (!s.timer) s.timer = std::make_unique<asio::steady_timer>(sock.get_executor());
      s.timer->expires_at(dl);  // a pending wait of an earlier arming ends as aborted
      s.timerArmed = true;
      s.timerAt = dl;
      s.timer->async_wait([owner, &s](boost::system::error_code ec) {
        if (ec) return;
        auto self = owner.lock();
        if (!self) return;
        s.timerArmed = false;
        if (s.waiting) s.cancel.emit(asio::cancellation_type::all);
      });
    } else if (dl == Deadline() && s.timerArmed) {
      s.CancelTimer();  // the deadline was lifted (a handshake bound): no wake-up later
    }
    s.waiting = true;
    auto [ec] = co_await sock.async_wait(
        type, asio::bind_cancellation_slot(s.cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    s.waiting = false;
    if (!ec) co_return Result<void>();
    if (ec != asio::error::operation_aborted) co_return Unexpected(Error::FromCode(ec));
    // Aborted: a deadline change, the timer, Close or our awaiter; the loop tells which.
  }
}

inline Error Errno(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

}  // namespace veyra::net::detail
