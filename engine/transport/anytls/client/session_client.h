// The client half of AnyTLS sessions: hands out streams, keeps sessions whose stream closed for
// the next stream (newest first), and closes sessions that idle too long. Connections come from
// the dial-out function, already authenticated.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/constant/conn.h"
#include "engine/context/context.h"
#include "engine/transport/anytls/padding/padding.h"
#include "engine/transport/anytls/session/session.h"
#include "engine/transport/anytls/session/stream.h"

namespace veyra::transport::anytls::session {

using constant::Task;
using DialOutFunc = std::function<Task<Result<constant::StreamPtr>>(const context::Context&)>;
using TimePoint = std::chrono::steady_clock::time_point;
// The one clock for idle times and their expiry.
using NowFunc = std::function<TimePoint()>;

// Runs `action` every `interval` in a task of its own until `ctx` is done (a cancelled context
// ends the wait at once). What escapes `action` is logged as "[BUG] %v %s" and ends the task.
void StartRoutine(const context::Context& ctx, std::chrono::steady_clock::duration interval,
                  std::function<void()> action);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // An interval or time-out of 5 s or less (0 included) becomes 30 s.
  static std::shared_ptr<Client> NewClient(
      const context::Context& ctx, DialOutFunc dialOut, std::shared_ptr<padding::Holder> padding,
      std::chrono::steady_clock::duration idleSessionCheckInterval,
      std::chrono::steady_clock::duration idleSessionTimeout, int minIdleSession,
      NowFunc now = nullptr);

  // A stream on the newest idle session, else on a new one. "failed to create session: %w" when
  // the dial-out fails, "too many closed session: %w" after three sessions refused the stream,
  // ErrClosedPipe() once closed.
  Task<Result<std::shared_ptr<Stream>>> CreateStream(const context::Context& ctx);
  // Closes every session; streams still open end with them. Always succeeds.
  Result<void> Close();

  // One check of the idle sessions, as the periodic task runs it.
  void IdleCleanup();

  std::chrono::steady_clock::duration IdleSessionTimeout() const { return idleSessionTimeout_; }
  std::chrono::steady_clock::duration IdleSessionCheckInterval() const { return checkInterval_; }
  std::size_t IdleCount();
  std::size_t SessionCount();

  Client(const context::Context& ctx, DialOutFunc dialOut, std::shared_ptr<padding::Holder> padding,
         std::chrono::steady_clock::duration checkInterval,
         std::chrono::steady_clock::duration idleSessionTimeout, int minIdleSession, NowFunc now);
  ~Client();

 private:
  Task<Result<std::shared_ptr<Session>>> findSession(const context::Context& ctx);
  Task<Result<std::shared_ptr<Session>>> createSession(const context::Context& ctx);
  void idleCleanupExpTime(TimePoint expire);
  // Takes a session out of the idle list, then out of the map: one lock after the other.
  void forget(std::uint64_t seq);
  void streamDied(const std::shared_ptr<Session>& sess);

  context::Context die_;
  context::CancelFunc dieCancel_;
  DialOutFunc dialOut_;
  std::atomic<std::uint64_t> sessionCounter_{0};

  // Idle sessions keyed by the complement of their seq: ascending keys are newest first. An
  // ordered map serves where a skip list would; it gives the same order and results.
  std::mutex idleSessionLock_;  // over idleSession_ and the sessions' idleSince
  std::map<std::uint64_t, std::shared_ptr<Session>> idleSession_;

  std::mutex sessionsLock_;  // over sessions_
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;

  std::shared_ptr<padding::Holder> padding_;
  std::chrono::steady_clock::duration checkInterval_;
  std::chrono::steady_clock::duration idleSessionTimeout_;
  int minIdleSession_;
  NowFunc now_;
};

}  // namespace veyra::transport::anytls::session
