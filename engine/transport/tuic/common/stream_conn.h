// A bidirectional QUIC stream as a stream connection whose writes never interleave and whose
// close runs once: a write blocked on flow control is cut short, the receive side is stopped
// with code 0, the send side finished, then the close hook runs. A prefix (a command the peer
// reads before the data) leaves with the first write, in one stream write; a read or CloseWrite
// that comes first sends it alone, and a close before any of them drops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

  // Before the stream is handed out. `failed` hears of a write error of the prefix's write.
  void SetPrefix(std::vector<std::byte> prefix, std::function<void(const Error&)> failed);

  constant::Executor GetExecutor() override { return st_->stream->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override;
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
    // Set once and cleared under `lock` by the write that sends it.
    std::vector<std::byte> prefix;
    std::function<void(const Error&)> prefixFailed;
    std::atomic<bool> prefixDue{false};
    bool started = false, finished = false;
    Result<void> closeErr;
    net::Signal done;
  };
  static Result<void> FinishLocked(State& st);
  static Task<void> FinishLater(std::shared_ptr<State> st);
  static Task<Result<std::size_t>> WriteLocked(State& st, std::span<const std::byte> data);
  static Task<void> CloseWriteLater(std::shared_ptr<State> st);
  Task<Result<std::size_t>> ReadAfterPrefix(std::span<std::byte> buf);

  std::shared_ptr<State> st_;
  constant::Addr local_, remote_;
};

}  // namespace veyra::transport::tuic::common
