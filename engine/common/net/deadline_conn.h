// Software read deadlines for streams whose reads cannot be interrupted (protocol streams,
// multiplexed streams). A read with a deadline runs in a background task; when the deadline wins,
// the caller gets the timeout and whatever the background read returns is kept for the next read.
#pragma once

#include <memory>

#include "engine/constant/conn.h"

namespace veyra::net {

class DeadlineConn final : public constant::Stream {
 public:
  explicit DeadlineConn(constant::StreamPtr up);
  // Closes the wrapped stream when a background read is still pending, so that it ends.
  ~DeadlineConn() override;

  // Stream
  constant::Executor GetExecutor() override;
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override;
  void Close() override;
  constant::Addr LocalAddr() const override;
  constant::Addr RemoteAddr() const override;
  // Once a read without deadline is blocked in the wrapped stream, deadlines go to that stream
  // (this one and all later ones): the software deadline cannot reach such a read.
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline t) override;
  constant::Stream* Upstream() override;
  // True when idle: nothing kept, no background read, no software deadline in force.
  bool ReaderReplaceable() const override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// `c` itself when it, or the stream its reader unwraps to, is a pipe end or already has software
// deadlines; else a DeadlineConn over it.
constant::StreamPtr NewDeadlineConn(constant::StreamPtr c);

}  // namespace veyra::net
