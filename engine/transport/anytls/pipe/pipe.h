// A synchronous one-way in-memory pipe with read and write deadlines. It holds no bytes: a
// write hands its bytes straight to readers and returns once they have all been taken, so the
// writer is held back exactly as long as the reader is slow.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"

namespace veyra::transport::anytls::pipe {

struct PipeState;

// What a write got through before it ended, and why it ended (nil when it wrote everything).
struct WriteResult {
  std::size_t n = 0;
  Error err;
};

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> p) : p_(std::move(p)) {}
  // Takes as much of one write as fits. Fails with ErrTimeout() past the read deadline, with
  // ErrEOF() after the writer's Close, with ErrClosedPipe() after this end's Close, with
  // ErrCanceled() when the awaiter is cancelled.
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf);
  // Closes the reading end without a cause: reads fail with ErrClosedPipe(), writes too.
  void Close();
  // ErrClosedPipe() once the pipe is closed.
  Result<void> SetReadDeadline(constant::Deadline t);

 private:
  std::shared_ptr<PipeState> p_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> p) : p_(std::move(p)) {}
  // Returns when readers took all of `data` (an empty write waits for one reader), or with the
  // count so far when the pipe closes (ErrClosedPipe() after the reader's Close), the write
  // deadline passes (ErrTimeout()) or the awaiter is cancelled. Writers take turns.
  constant::Task<WriteResult> Write(std::span<const std::byte> data);
  // Closes the writing end without a cause: reads then end with ErrEOF().
  void Close();
  Result<void> SetWriteDeadline(constant::Deadline t);

 private:
  std::shared_ptr<PipeState> p_;
};

// Timers and wake-ups of the pipe run on `ex` (the default runtime's when empty); either end
// may be used from any executor.
std::pair<PipeReader, PipeWriter> Pipe(constant::Executor ex = {});

}  // namespace veyra::transport::anytls::pipe
