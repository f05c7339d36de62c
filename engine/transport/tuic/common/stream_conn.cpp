/*
 * Wraps a QUIC stream so that writes, a deferred half-close and the final close take turns on one
 * async lock in a shared State. A pending prefix goes in front of whichever write comes first, and
 * a read or half-close forces it out. Close marks the State as started, cuts a blocked write
 * short, and finishes either at once or in a coroutine that keeps the State alive after the
 * wrapper is gone.
 */
#include "engine/transport/tuic/common/stream_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace veyra::transport::tuic::common {

QuicStreamConn::QuicStreamConn(std::unique_ptr<QuicStream> s, constant::Addr local,
                               constant::Addr remote, std::function<void()> closeDeferFn)
    : st_(std::make_shared<State>(std::move(s))), local_(std::move(local)), remote_(std::move(remote)) {
  st_->closeDeferFn = std::move(closeDeferFn);
}

QuicStreamConn::~QuicStreamConn() { Close(); }

void QuicStreamConn::SetPrefix(std::vector<std::byte> prefix,
                               std::function<void(const Error&)> failed) {
  st_->prefix = std::move(prefix);
  st_->prefixFailed = std::move(failed);
  st_->prefixDue = !st_->prefix.empty();
}

// Needs the lock held. The flag is cleared before the first suspension, so a read starting
// meanwhile goes straight to the stream. The result counts only the caller's bytes: a 30-byte
// prefix with 10 bytes of data returns 10.
Task<Result<std::size_t>> QuicStreamConn::WriteLocked(State& st, std::span<const std::byte> data) {
  if (!st.prefixDue.load(std::memory_order_relaxed)) co_return co_await st.stream->Write(data);
  std::vector<std::byte> both = std::move(st.prefix);
  st.prefix = {};
  st.prefixDue = false;
  both.insert(both.end(), data.begin(), data.end());
  auto r = co_await st.stream->Write(both);
  if (!r) {
    if (st.prefixFailed) std::exchange(st.prefixFailed, nullptr)(r.error());
    co_return Unexpected(r.error());
  }
  st.prefixFailed = nullptr;
  co_return data.size();
}

Task<Result<std::size_t>> QuicStreamConn::Write(std::span<const std::byte> data) {
  auto st = st_;
  co_await st->lock.Lock();
  // Checked after the wait, since a close can begin while this write is queued.
  if (st->started) {
    st->lock.Unlock();
    co_return Unexpected(ErrNetClosing());
  }
  auto r = co_await WriteLocked(*st, data);
  st->lock.Unlock();
  co_return r;
}

Task<Result<std::size_t>> QuicStreamConn::Read(std::span<std::byte> buf) {
  if (!st_->prefixDue.load(std::memory_order_relaxed)) return st_->stream->Read(buf);
  return ReadAfterPrefix(buf);
}

// The peer may wait for the prefix before it sends anything.
Task<Result<std::size_t>> QuicStreamConn::ReadAfterPrefix(std::span<std::byte> buf) {
  if (auto w = co_await Write({}); !w) co_return Unexpected(w.error());
  co_return co_await st_->stream->Read(buf);
}

Task<void> QuicStreamConn::CloseWriteLater(std::shared_ptr<State> st) {
  co_await st->lock.Lock();
  // Once a close has started, it ends the send side itself.
  if (!st->started) {
    auto w = co_await WriteLocked(*st, {});
    if (w) (void)st->stream->CloseWrite();
  }
  st->lock.Unlock();
}

Result<void> QuicStreamConn::CloseWrite() {
  if (!st_->prefixDue.load(std::memory_order_relaxed)) return st_->stream->CloseWrite();
  if (st_->started) return Unexpected(ErrNetClosing());
  boost::asio::co_spawn(GetExecutor(), CloseWriteLater(st_), boost::asio::detached);
  return {};
}

// Runs once, with the lock held, and releases it. `closeErr` and `finished` are set before Notify
// so that a woken CloseAsync finds its result.
Result<void> QuicStreamConn::FinishLocked(State& st) {
  st.stream->CancelRead(0);
  st.closeErr = st.stream->CloseWrite();
  st.lock.Unlock();
  st.finished = true;
  if (st.closeDeferFn) std::exchange(st.closeDeferFn, nullptr)();
  st.done.Notify();
  return st.closeErr;
}

Task<void> QuicStreamConn::FinishLater(std::shared_ptr<State> st) {
  co_await st->lock.Lock();
  FinishLocked(*st);
}

void QuicStreamConn::Close() {
  // The exchange lets one caller through; later calls, such as the destructor's after an explicit
  // close, return here.
  if (std::exchange(st_->started, true)) return;
  // A write waiting for credit returns at once.
  st_->stream->SetWriteDeadline(constant::DeadlineClock::now());
  if (st_->lock.TryLock()) {
    FinishLocked(*st_);
    return;
  }
  boost::asio::co_spawn(GetExecutor(), FinishLater(st_), boost::asio::detached);
}

Task<Result<void>> QuicStreamConn::CloseAsync() {
  // The copy keeps the State alive if the wrapper is destroyed during the wait.
  auto st = st_;
  Close();
  while (!st->finished) co_await st->done.Wait(constant::Deadline());
  co_return st->closeErr;
}

}  // namespace veyra::transport::tuic::common
