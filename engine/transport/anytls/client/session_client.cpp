/*
 * Reuses sessions across streams: CreateStream takes the newest idle session or dials a new one,
 * and the hook it gives each stream puts the session back on the idle list when that stream ends.
 * A busy session is in sessions_ alone, an idle one in idleSession_ as well. Each map has its own
 * lock; the code holds one at a time and closes sessions with neither held, because closing calls
 * back into forget. Once die_ is done, CreateStream refuses, the periodic clean-up stops and
 * ending streams no longer bring sessions back.
 */
#include "engine/transport/anytls/client/session_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"

namespace veyra::transport::anytls::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Duration = std::chrono::steady_clock::duration;

namespace {

constexpr Duration kFloor = std::chrono::seconds(5);
constexpr Duration kFallback = std::chrono::seconds(30);

// Replaces rather than clamps: 1 s becomes 30 s, not 5 s.
Duration Floored(Duration d) { return d <= kFloor ? kFallback : d; }

// Rethrows to get at the exception's type; one not derived from std::exception carries no text to
// read, so it gets a fixed one.
void LogBug(std::exception_ptr ep) {
  std::string what;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // No portable stack trace to add.
  log::Errorln("[BUG] %v %s", what, std::string());
}

// The context and the action are taken by value, so the coroutine's frame owns them after
// StartRoutine has returned. The wait comes first: the first action runs one interval after the
// start.
Task<void> Routine(context::Context ctx, Duration interval, std::function<void()> action) {
  auto ex = co_await asio::this_coro::executor;
  while (!ctx.Done()) {
    // A new timer each round counts the interval from the end of the last action, so slow actions
    // do not pile up.
    asio::steady_timer t(ex, interval);
    (void)co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
    // Either side can end the wait, so the context is asked again; otherwise a cancel would still
    // run the action once.
    if (ctx.Done()) co_return;
    std::exception_ptr ep;
    try {
      action();
    } catch (...) {
      ep = std::current_exception();
    }
    if (ep) {
      LogBug(ep);
      co_return;
    }
  }
}

// Holding the pointer by value keeps the session alive in the coroutine's frame until Close
// returns, even when the hook that spawned it has let go.
Task<void> CloseLater(std::shared_ptr<Session> s) {
  (void)s->Close();
  co_return;
}

}  // namespace

void StartRoutine(const context::Context& ctx, Duration interval, std::function<void()> action) {
  runtime::Spawn(runtime::DefaultExecutor(), Routine(ctx, interval, std::move(action)),
                 "anytls idle check");
}

std::shared_ptr<Client> Client::NewClient(const context::Context& ctx, DialOutFunc dialOut,
                                          std::shared_ptr<padding::Holder> padding,
                                          Duration idleSessionCheckInterval,
                                          Duration idleSessionTimeout, int minIdleSession,
                                          NowFunc now) {
  auto c = std::make_shared<Client>(ctx, std::move(dialOut), std::move(padding),
                                    Floored(idleSessionCheckInterval), Floored(idleSessionTimeout),
                                    minIdleSession, std::move(now));
  // The task holds the client weakly: a dropped client is not kept by its clean-up.
  StartRoutine(c->die_, c->checkInterval_, [w = std::weak_ptr<Client>(c)] {
    if (auto self = w.lock()) self->IdleCleanup();
  });
  return c;
}

Client::Client(const context::Context& ctx, DialOutFunc dialOut,
               std::shared_ptr<padding::Holder> padding, Duration checkInterval,
               Duration idleSessionTimeout, int minIdleSession, NowFunc now)
    : dialOut_(std::move(dialOut)),
      padding_(std::move(padding)),
      checkInterval_(checkInterval),
      idleSessionTimeout_(idleSessionTimeout),
      minIdleSession_(minIdleSession),
      now_(now ? std::move(now) : NowFunc([] { return std::chrono::steady_clock::now(); })) {
  std::tie(die_, dieCancel_) = context::WithCancel(ctx);
}

// By now weak pointers to the client no longer lock, so hooks that run during this Close do not
// call back into it.
Client::~Client() { (void)Close(); }

// Tries up to three sessions: one that refuses the stream is closed and the next is tried, but a
// failed dial ends the call at once. With just two dead sessions idle, the third try dials; with
// three, the call fails without dialing.
Task<Result<std::shared_ptr<Stream>>> Client::CreateStream(const context::Context& ctx) {
  if (die_.Done()) co_return Unexpected(ErrClosedPipe());
  std::shared_ptr<Stream> stream;
  Error last;
  for (int i = 0; i < 3; ++i) {
    auto s = co_await findSession(ctx);
    if (!s) co_return Unexpected(Errorf("failed to create session: %w", s.error()));
    // Weak on both sides: an open stream keeps neither the client nor, through its hook, the
    // session alive.
    std::function<void()> hook = [wc = weak_from_this(), ws = std::weak_ptr<Session>(*s)] {
      auto sess = ws.lock();
      if (!sess) return;
      // Without a client nobody can reuse the session, so it is closed instead.
      if (auto c = wc.lock())
        c->streamDied(sess);
      else
        runtime::Spawn(sess->GetExecutor(), CloseLater(sess), "anytls session close");
    };
    // A named argument: g++ 12 ends a temporary's life too early across the suspension.
    auto st = co_await (*s)->OpenStream(std::move(hook));
    if (st) {
      stream = std::move(*st);
      break;
    }
    // findSession already took the session off the idle list; the close below runs its hook, which
    // takes it out of sessions_ too.
    last = st.error();
    (void)(*s)->Close();
  }
  if (!stream) co_return Unexpected(Errorf("too many closed session: %w", last));
  co_return stream;
}

// Decides where a session goes when its stream ends: forgotten if it is closed, closed if the
// client is, else idle with a fresh time stamp.
void Client::streamDied(const std::shared_ptr<Session>& sess) {
  if (sess->IsClosed()) {
    forget(sess->Seq());
    return;
  }
  if (die_.Done()) {
    runtime::Spawn(sess->GetExecutor(), CloseLater(sess), "anytls session close");
    return;
  }
  std::lock_guard lock(idleSessionLock_);
  sess->SetIdleSince(now_());
  // The complement reverses the order: ~1 is 2^64-2 and ~2 is 2^64-3, so session 2 sorts before
  // session 1.
  idleSession_[~sess->Seq()] = sess;
}

Task<Result<std::shared_ptr<Session>>> Client::findSession(const context::Context& ctx) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(idleSessionLock_);
    // Taking the session out under the lock makes it this caller's alone; two concurrent calls
    // cannot get the same one.
    if (auto it = idleSession_.begin(); it != idleSession_.end()) {
      s = std::move(it->second);
      idleSession_.erase(it);
    }
  }
  // Not checked for life: a dead one fails to open the stream and the caller tries again.
  if (s) co_return s;
  co_return co_await createSession(ctx);
}

Task<Result<std::shared_ptr<Session>>> Client::createSession(const context::Context& ctx) {
  auto conn = co_await dialOut_(ctx);
  if (!conn) co_return Unexpected(conn.error());
  // fetch_add returns the old value, so numbers start at 1. A failed dial has returned above and
  // uses none up.
  const std::uint64_t seq = sessionCounter_.fetch_add(1) + 1;
  auto sess =
      Session::NewClientSession(std::move(*conn), padding_, seq, [wc = weak_from_this(), seq] {
        if (auto c = wc.lock()) c->forget(seq);
      });
  {
    // The entry goes in before Run, so a session that closes during Run can still be forgotten;
    // added afterwards, it would stay behind.
    std::lock_guard lock(sessionsLock_);
    sessions_[seq] = sess;
  }
  co_await sess->Run();
  co_return sess;
}

// A number missing from either map is passed over, so a repeated call does nothing.
void Client::forget(std::uint64_t seq) {
  std::shared_ptr<Session> idle, live;  // released outside the locks
  {
    std::lock_guard lock(idleSessionLock_);
    if (auto it = idleSession_.find(~seq); it != idleSession_.end()) {
      idle = std::move(it->second);
      idleSession_.erase(it);
    }
  }
  {
    std::lock_guard lock(sessionsLock_);
    if (auto it = sessions_.find(seq); it != sessions_.end()) {
      live = std::move(it->second);
      sessions_.erase(it);
    }
  }
}

void Client::IdleCleanup() { idleCleanupExpTime(now_() - idleSessionTimeout_); }

// Walks from newest to oldest, and fresh sessions count towards the minimum too. With a minimum of
// 1 and sessions 1 to 3 all expired, 3 is kept and 2 and 1 are closed. One idle for exactly the
// time-out has not expired yet.
void Client::idleCleanupExpTime(TimePoint expire) {
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(idleSessionLock_);
    int kept = 0;
    for (auto it = idleSession_.begin(); it != idleSession_.end();) {
      Session& s = *it->second;
      if (s.IdleSince() >= expire) {
        ++kept;
        ++it;
      } else if (kept < minIdleSession_) {
        s.SetIdleSince(now_());
        ++kept;
        ++it;
      } else {
        expired.push_back(std::move(it->second));
        it = idleSession_.erase(it);
      }
    }
  }
  // Closing runs the session's hook, which takes the locks itself.
  for (auto& s : expired) (void)s->Close();
}

// Cancels first, so that streams ending meanwhile find die_ done. The map is swapped out because
// the hooks lock sessionsLock_ through forget, and a std::mutex must not be locked twice by one
// thread. Idle sessions are in this map too, so they are closed as well.
Result<void> Client::Close() {
  if (dieCancel_) dieCancel_();
  std::map<std::uint64_t, std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(sessionsLock_);
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) (void)s->Close();
  return {};
}

std::size_t Client::IdleCount() {
  std::lock_guard lock(idleSessionLock_);
  return idleSession_.size();
}

std::size_t Client::SessionCount() {
  std::lock_guard lock(sessionsLock_);
  return sessions_.size();
}

}  // namespace veyra::transport::anytls::session
