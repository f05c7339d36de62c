// A bidirectional QUIC stream as a stream connection whose writes never interleave and whose
// close runs once: a write blocked on flow control is cut short, the receive side is stopped
// with code 0, the send side finished, then the close hook runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/net/async_mutex.h"
#include "engine/constant/conn.h"

namespace veyra::transport::tuic::common {

using constant::Task;

// What the wrapper needs beyond a stream: stopping either side with an application code.
class QuicStream : public constant::Stream {
 public:
  virtual void CancelRead(std::uint64_t code) = 0;
  virtual void CancelWrite(std::uint64_t code) = 0;
  virtual std::uint64_t StreamID() const = 0;
};

class QuicStreamConn final : public constant::Stream {
 public:
  QuicStreamConn(std::unique_ptr<QuicStream> s, constant::Addr local, constant::Addr remote,
                 std::function<void()> closeDeferFn);
  ~QuicStreamConn() override;

  constant::Executor GetExecutor() override { return st_->stream->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return st_->stream->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override { return st_->stream->CloseWrite(); }
  // Finishes in the background when a write is still returning.
  void Close() override;
  constant::Addr LocalAddr() const override { return local_; }
  constant::Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(constant::Deadline t) override { st_->stream->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { st_->stream->SetWriteDeadline(t); }

  void CancelRead(std::uint64_t code) { st_->stream->CancelRead(code); }
  void CancelWrite(std::uint64_t code) { st_->stream->CancelWrite(code); }
  std::uint64_t StreamID() const { return st_->stream->StreamID(); }

  // The close, awaited; every call returns the first close's result.
  Task<Result<void>> CloseAsync();

 private:
  // Shared with a close that finishes after the wrapper is gone.
  struct State {
    explicit State(std::unique_ptr<QuicStream> s)
        : stream(std::move(s)), lock(stream->GetExecutor()), done(stream->GetExecutor()) {}
    std::unique_ptr<QuicStream> stream;
    net::AsyncMutex lock;
    std::function<void()> closeDeferFn;
    bool started = false, finished = false;
    Result<void> closeErr;
    net::Signal done;
  };
  static Result<void> FinishLocked(State& st);
  static Task<void> FinishLater(std::shared_ptr<State> st);

  std::shared_ptr<State> st_;
  constant::Addr local_, remote_;
};

}  // namespace veyra::transport::tuic::common
