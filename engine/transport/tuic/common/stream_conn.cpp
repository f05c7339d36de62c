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

Task<Result<std::size_t>> QuicStreamConn::Write(std::span<const std::byte> data) {
  auto st = st_;
  co_await st->lock.Lock();
  if (st->started) {
    st->lock.Unlock();
    co_return Unexpected(ErrNetClosing());
  }
  auto r = co_await st->stream->Write(data);
  st->lock.Unlock();
  co_return r;
}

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
  auto st = st_;
  Close();
  while (!st->finished) co_await st->done.Wait(constant::Deadline());
  co_return st->closeErr;
}

}  // namespace veyra::transport::tuic::common
