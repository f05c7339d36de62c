// An in-memory pair of connected stream ends with read and write deadlines. Nothing is buffered:
// a write completes when readers on the other end have taken all of its bytes.
#pragma once

#include <memory>
#include <utility>

#include "engine/constant/conn.h"

namespace veyra::net {

class PipeEnd;

// Both ends use `ex` as their executor; either end may be used from any strand.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> Pipe(constant::Executor ex = {});

class PipeEnd final : public constant::Stream {
 public:
  struct State;
  PipeEnd(std::shared_ptr<State> s, int side);
  ~PipeEnd() override;

  // Stream. Errors: ErrClosedPipe() after this end closed (and for writes after either end
  // closed), ErrEOF() for reads after the other end closed, timeouts as "read pipe: i/o timeout"
  // and "write pipe: i/o timeout" (they match ErrTimeout()).
  constant::Executor GetExecutor() override;
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  void Close() override;
  constant::Addr LocalAddr() const override;
  constant::Addr RemoteAddr() const override;
  // Ignored once either end is closed.
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline t) override;

 private:
  std::shared_ptr<State> s_;
  int side_;
};

bool IsPipe(constant::Stream& s);

}  // namespace veyra::net
