// Readiness waits with deadlines for the engine's sockets (internal to this package, but for
// QuietWait, which the dialer's UDP sockets use too). A deadline cancels only the wait for
// readiness, never a transfer, so no byte or datagram is lost.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>

#include "engine/common/runtime/runtime.h"
#include "engine/constant/conn.h"

namespace veyra::net::detail {

namespace asio = boost::asio;
using constant::Deadline;

// One direction's deadline and the signal that cancels its pending readiness wait.
struct Side {
  std::atomic<Deadline::rep> deadline{0};  // ticks since the clock's epoch; 0 = none
  // Made on the first wait under a deadline: most relayed connections never set one, and let go
  // by a wait without one. It stays armed across waits and is not moved when the deadline moves
  // later (a flow pushing its idle deadline on every datagram would re-arm it every time): when
  // it fires before the deadline, the wait looks again and arms it anew.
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

// While it lives, the awaiting coroutine's cancellation (a `||` race) reaches the wait of `s`.
// Every completion of an operation the coroutine awaits clears the coroutine's slot, so a wait
// that looks again hooks itself again.
class ForwardCancel {
 public:
  ForwardCancel(const asio::cancellation_state& cs, Side& s) : slot_(cs.slot()), s_(s) {}
  ForwardCancel(const ForwardCancel&) = delete;
  ForwardCancel& operator=(const ForwardCancel&) = delete;
  ~ForwardCancel() {
    if (slot_.is_connected()) slot_.clear();
  }
  void Hook() {
    if (slot_.is_connected())
      slot_.assign([&s = s_](asio::cancellation_type t) { s.cancel.emit(t); });
  }

 private:
  asio::cancellation_slot slot_;
  Side& s_;
};

// A readiness wait in steps, for a caller that awaits the socket in its own frame (a relay
// direction waits for as long as its connection is idle; a coroutine of its own would hold a
// frame all that time):
//   for (;;) {
//     if (auto b = BeginWait(...); !b) -> b.error()
//     auto [ec] = co_await AwaitReady(...);
//     if (auto e = EndWait(s, ec); !e) -> e.error(); else if (*e) -> ready
//   }
// with a ForwardCancel over the loop, hooked by BeginWait. BeginWait ends it with ErrNetClosing()
// once `closed`, ErrTimeout() at the deadline, ErrCanceled() when the awaiting coroutine is
// cancelled; else it arms the timer for the deadline.
template <class Socket>
Result<void> BeginWait(Socket& sock, const std::atomic<bool>& closed, Side& s,
                       const std::weak_ptr<void>& owner, const asio::cancellation_state& cs,
                       ForwardCancel& forward) {
  if (closed.load()) return Unexpected(ErrNetClosing());
  if (cs.cancelled() != asio::cancellation_type::none) return Unexpected(ErrCanceled());
  Deadline dl = s.Load();
  if (dl != Deadline() && dl <= constant::DeadlineClock::now()) return Unexpected(ErrTimeout());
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
  } else if (dl == Deadline() && s.timer) {
    // The deadline was lifted (a handshake bound): no wake-up later, and no timer kept in a
    // connection that may be held idle for long.
    s.timer.reset();
    s.timerArmed = false;
  }
  forward.Hook();
  s.waiting = true;
  return {};
}

// Allocates what it is asked for. Asio's per-thread recycling hands an operation whatever cached
// block is large enough, often the one a finished accept left (twice a wait's size): a wait that
// stays pending while its connection idles would hold all of it.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// A wait that Asio's reactor queues without touching the epoll registration. Asio's own
// readiness wait re-arms the descriptor with EPOLL_CTL_MOD every time (a system call per wait),
// since it cannot know whether an edge already went by unseen. A caller whose read, write or
// accept has just said EAGAIN, on the one thread that runs the socket's reactor, knows: what
// changes later is a new edge, reported on this thread. (A short read is not enough: an end of
// stream may be pending, announced by an edge long gone.) Elsewhere, or for a socket Asio has
// not made non-blocking, the wait is Asio's.
namespace quiet {

// The operation being queued by this thread: its speculative attempt in start_op says "not yet"
// (the caller has just looked); once queued, the reactor's attempt on an event says "ready".
inline thread_local asio::detail::reactor_op* starting = nullptr;

// Completes its handler with a std::tuple<error_code>, as `as_tuple` would.
template <class Handler, class IoExecutor>
class WaitOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOp);

  WaitOp(Handler& handler, const IoExecutor& ex)
      : reactor_op(boost::system::error_code(), &WaitOp::DoPerform, &WaitOp::DoComplete),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

  static status DoPerform(reactor_op* op) { return op == starting ? not_done : done; }

  // As Asio's reactive_wait_op: the handler moves out before the memory is freed.
  static void DoComplete(void* owner, asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<WaitOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    asio::detail::binder1<Handler, std::tuple<boost::system::error_code>> handler(
        o->handler_, std::tuple<boost::system::error_code>(o->ec_));
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the queued operation, as Asio's per-operation cancellation of a socket wait does.
struct Cancel {
  asio::detail::reactor* reactor;
  asio::detail::reactor::per_descriptor_data* data;
  int fd;
  int opType;
  void operator()(asio::cancellation_type t) {
    if (!!(t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                asio::cancellation_type::total)))
      reactor->cancel_ops_by_key(fd, *data, opType, this);
  }
};

// Reaches the Asio implementation of a socket (protected in basic_socket) or of a TCP acceptor
// (private there; tcp_conn.cpp reaches it).
template <class Socket>
struct Access : Socket {
  static auto& Of(Socket& s) { return (s.*&Access::impl_).get_implementation(); }
};
asio::detail::reactive_socket_service_base::base_implementation_type& AcceptorImpl(
    asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>& acc);
template <>
struct Access<asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>> {
  static auto& Of(asio::basic_socket_acceptor<asio::ip::tcp, asio::any_io_executor>& a) {
    return AcceptorImpl(a);
  }
};

// The reactor of the calling thread's single-threaded context when `ex` runs there, else null.
// Such a thread runs only that context, so the look-up is made once per thread.
inline asio::detail::reactor* OwnReactor(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!runtime::IsCurrentThreadOf(ctx)) return nullptr;
  thread_local asio::detail::reactor* r = nullptr;
  if (!r) r = &asio::use_service<asio::detail::reactor>(ctx);
  return r;
}

template <class T>
struct IsSlotBinder : std::false_type {};
template <class T, class S>
struct IsSlotBinder<asio::cancellation_slot_binder<T, S>> : std::true_type {};

// Starts the wait for `handler` (signature void(std::tuple<error_code>)).
template <class Socket, class Handler>
void Start(Socket& sock, asio::socket_base::wait_type type, Handler handler) {
  using Op = WaitOp<Handler, asio::any_io_executor>;
  auto& impl = Access<Socket>::Of(sock);
  asio::detail::reactor* r = OwnReactor(sock.get_executor());
  if (!r || !(impl.state_ & asio::detail::socket_ops::non_blocking) ||
      type == asio::socket_base::wait_error) {
    // A bare handler is bound to its own slot: Asio's as_tuple forwards one as an lvalue (a
    // copy of a handler that may only move).
    if constexpr (IsSlotBinder<Handler>::value) {
      sock.async_wait(type, asio::as_tuple(std::move(handler)));
    } else {
      auto slot = asio::get_associated_cancellation_slot(handler);
      sock.async_wait(type, asio::as_tuple(asio::bind_cancellation_slot(slot, std::move(handler))));
    }
    return;
  }
  int opType = type == asio::socket_base::wait_read ? asio::detail::reactor::read_op
                                                    : asio::detail::reactor::write_op;
  bool cont = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(handler, sock.get_executor());
  if (slot.is_connected())
    p.p->cancellation_key_ =
        &slot.template emplace<Cancel>(Cancel{r, &impl.reactor_data_, impl.socket_, opType});
  starting = p.p;
  r->start_op(opType, impl.socket_, impl.reactor_data_, p.p, cont, true);
  starting = nullptr;
  p.v = p.p = nullptr;
}

}  // namespace quiet

// The wait itself, as an operation that `co_await` initiates from the awaiting frame (a
// `use_awaitable` wait would hold a frame of its own while pending). Completes with a
// std::tuple<error_code>; Side's signal cancels it. `quiet`: the caller's read or write has
// just said EAGAIN (see quiet::WaitOp).
template <class Socket>
struct ReadyOp {
  using Signature = void(std::tuple<boost::system::error_code>);
  Socket* sock;
  asio::cancellation_slot slot;
  asio::socket_base::wait_type type;
  bool quiet = false;

  template <asio::completion_token_for<Signature> Token>
  auto operator()(Token&& token) && {
    return asio::async_initiate<Token, Signature>(
        [](auto handler, Socket* sock, asio::cancellation_slot slot,
           asio::socket_base::wait_type type, bool quiet) {
          auto bound = asio::bind_cancellation_slot(
              slot, asio::bind_allocator(ExactAllocator<void>(), std::move(handler)));
          if (quiet)
            quiet::Start(*sock, type, std::move(bound));
          else
            sock->async_wait(type, asio::as_tuple(std::move(bound)));
        },
        token, sock, slot, type, quiet);
  }
};

template <class Socket>
ReadyOp<Socket> AwaitReady(Socket& sock, Side& s, asio::socket_base::wait_type type,
                           bool quiet = false) {
  return {&sock, s.cancel.slot(), type, quiet};
}

// A readiness wait on a socket whose last call said EAGAIN, bound to the awaiting coroutine's
// own cancellation (for a listening socket after accept4).
template <class Socket>
struct QuietWait {
  using Signature = void(std::tuple<boost::system::error_code>);
  Socket* sock;
  asio::socket_base::wait_type type;

  template <asio::completion_token_for<Signature> Token>
  auto operator()(Token&& token) && {
    return asio::async_initiate<Token, Signature>(
        [](auto handler, Socket* sock, asio::socket_base::wait_type type) {
          quiet::Start(*sock, type, std::move(handler));
        },
        token, sock, type);
  }
};

// After the wait: true when the socket is ready, false to look again (a deadline change, the
// timer, Close or the awaiter's cancellation aborted it; BeginWait tells which), else the error.
inline Result<bool> EndWait(Side& s, const boost::system::error_code& ec) {
  s.waiting = false;
  if (!ec) return true;
  if (ec != asio::error::operation_aborted) return Unexpected(Error::FromCode(ec));
  return false;
}

// Waits until `sock` is ready for `type`; ends as BeginWait says.
// `quiet`: the caller's read or write has just said EAGAIN (see quiet::WaitOp). Only the first
// round is quiet: a wait woken early looks again after the reactor ran, which may have taken an
// edge.
template <class Socket>
constant::Task<Result<void>> WaitReady(Socket& sock, const std::atomic<bool>& closed, Side& s,
                                       std::weak_ptr<void> owner, asio::socket_base::wait_type type,
                                       bool quiet = false) {
  auto cs = co_await asio::this_coro::cancellation_state;
  ForwardCancel forward(cs, s);
  for (;;) {
    if (auto b = BeginWait(sock, closed, s, owner, cs, forward); !b)
      co_return Unexpected(b.error());
    auto [ec] = co_await AwaitReady(sock, s, type, std::exchange(quiet, false));
    auto e = EndWait(s, ec);
    if (!e) co_return Unexpected(e.error());
    if (*e) co_return Result<void>();
  }
}

inline Error Errno(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

}  // namespace veyra::net::detail
