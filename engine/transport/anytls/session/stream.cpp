/*
 * Carries one stream's data between its user and the session: reads come from a pipe the session
 * fills, writes become frames on the shared connection. Each way of closing passes through one
 * flag, so the hook runs once and one FIN at most is sent.
 */
#include "engine/transport/anytls/session/stream.h"

#include <algorithm>

#include "engine/common/runtime/runtime.h"
#include "engine/transport/anytls/session/frame.h"
#include "engine/transport/anytls/session/session.h"

namespace veyra::transport::anytls::session {

// sess is copied, not moved: argument order is unspecified, and a move could empty it before
// GetExecutor().
Stream::Stream(std::uint32_t id, std::shared_ptr<Session> sess)
    : Stream(id, sess, pipe::Pipe(sess->GetExecutor())) {}

Stream::Stream(std::uint32_t id, std::shared_ptr<Session> sess,
               std::pair<pipe::PipeReader, pipe::PipeWriter> p)
    : id_(id),
      sess_(std::move(sess)),
      pipeR_(std::move(p.first)),
      pipeW_(std::move(p.second)),
      writeDeadline_(sess_->GetExecutor()) {}

Stream::~Stream() = default;

bool Stream::sessionClose() {
  if (die_.exchange(true)) return false;
  pipeR_.Close();
  // Moved out first, so the hook's captures are released when this block ends.
  if (auto hook = std::move(dieHook_)) {
    dieHook_ = nullptr;
    hook();
  }
  return true;
}

constant::Task<Result<void>> Stream::CloseStream() {
  if (!sessionClose()) co_return Unexpected(ErrClosedPipe());
  co_return co_await sess_->streamClosed(id_);
}

constant::Task<void> Stream::sendFin(std::shared_ptr<Session> sess, std::uint32_t id) {
  (void)co_await sess->streamClosed(id);
}

void Stream::Close() {
  if (!sessionClose()) return;
  // The task holds the session and the id, so it does not need this stream to stay alive.
  runtime::Spawn(sess_->GetExecutor(), sendFin(sess_, id_), "anytls stream close");
}

constant::Executor Stream::GetExecutor() { return sess_->GetExecutor(); }

constant::Task<Result<std::size_t>> Stream::Read(std::span<std::byte> buf) {
  return pipeR_.Read(buf);
}

constant::Task<Result<std::size_t>> Stream::Write(std::span<const std::byte> data) {
  if (writeDeadline_.Passed()) co_return Unexpected(ErrTimeout());
  // Data after our own FIN would reach a stream the peer has forgotten.
  if (die_.load()) co_return Unexpected(ErrClosedPipe());
  std::size_t off = 0;
  // Runs at least once, so an empty write still sends one empty frame.
  do {
    auto chunk = data.subspan(off, std::min(kMaxFrameData, data.size() - off));
    auto w = co_await sess_->writeFrame(cmdPSH, id_, chunk);
    if (!w) co_return Unexpected(w.error());
    off += chunk.size();
  } while (off < data.size());
  co_return data.size();
}

constant::Addr Stream::LocalAddr() const { return sess_->Conn().LocalAddr(); }
constant::Addr Stream::RemoteAddr() const { return sess_->Conn().RemoteAddr(); }

void Stream::SetReadDeadline(constant::Deadline t) { (void)pipeR_.SetReadDeadline(t); }
void Stream::SetWriteDeadline(constant::Deadline t) { writeDeadline_.Set(t); }

}  // namespace veyra::transport::anytls::session
