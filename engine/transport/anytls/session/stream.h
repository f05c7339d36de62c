// One stream of an AnyTLS session, used as a plain stream with deadlines. The session delivers
// received data through the stream's pipe; writes go out as PSH frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/constant/conn.h"
#include "engine/transport/anytls/pipe/deadline.h"
#include "engine/transport/anytls/pipe/pipe.h"

namespace veyra::transport::anytls::session {

class Session;

class Stream final : public constant::Stream {
 public:
  Stream(std::uint32_t id, std::shared_ptr<Session> sess);
  ~Stream() override;

  std::uint32_t ID() const { return id_; }
  // Runs once when the stream closes, possibly under the session's stream lock: it must not
  // suspend or call back into the session. Set it before the stream is used.
  void SetDieHook(std::function<void()> h) { dieHook_ = std::move(h); }

  // Closes the stream, sends its FIN and returns that write's error; ErrClosedPipe() and
  // nothing sent when the stream is already closed.
  constant::Task<Result<void>> CloseStream();

  // Stream. Reads fail with ErrClosedPipe() once the stream is closed (also by the peer's FIN
  // or the session's close), with ErrTimeout() past the read deadline. A write past the write
  // deadline fails with ErrTimeout() and sends nothing; a write over 65,535 bytes goes out as
  // several PSH frames.
  constant::Executor GetExecutor() override;
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  // CloseStream without waiting: reads fail at once, the FIN leaves on a task of its own.
  void Close() override;
  constant::Addr LocalAddr() const override;
  constant::Addr RemoteAddr() const override;
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline t) override;

 private:
  friend class Session;
  Stream(std::uint32_t id, std::shared_ptr<Session> sess,
         std::pair<pipe::PipeReader, pipe::PipeWriter> p);
  static constant::Task<void> sendFin(std::shared_ptr<Session> sess, std::uint32_t id);
  // The local half of every close: true for the call that did it.
  bool sessionClose();

  std::uint32_t id_;
  std::shared_ptr<Session> sess_;
  pipe::PipeReader pipeR_;
  pipe::PipeWriter pipeW_;
  pipe::PipeDeadline writeDeadline_;
  std::atomic<bool> die_{false};
  std::function<void()> dieHook_;
};

}  // namespace veyra::transport::anytls::session
