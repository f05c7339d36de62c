// An in-memory pair of connected stream ends with read and write deadlines. Nothing is buffered:
// a write completes when readers on the other end have taken all of its bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/constant/conn.h"

namespace veyra::net {

class PipeEnd;
class Signal;
class TcpConn;

// A reader's offer to have the next bytes of its direction written straight into a plain socket
// by the copier that feeds the other end from a plain socket of its own (the relay), skipping the
// pipe. Shared by the reader and the copier; the copier that took it always finishes it.
struct PipeSink {
  PipeSink(TcpConn& c, std::size_t want, const constant::Executor& ex);
  ~PipeSink();
  TcpConn* conn;
  std::size_t left;  // bytes still wanted; SIZE_MAX: until the copier's source ends
  // Filled in by the copier before Finish.
  std::size_t moved = 0;
  bool ended = false;  // the copier's source ended
  Error err;           // a read of the source or a write into `conn` failed
  // The copier's last step: wakes the reader, which then reads the fields above.
  void Finish();
  bool Finished();
  void Wake();  // a hint to the reader to look again

 private:
  friend class PipeEnd;
  std::mutex mu_;
  bool finished_ = false;
  bool taken_ = false;  // by a copier; under the pipe's lock
  std::unique_ptr<Signal> sig_;
};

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

  // Reader side. What became of an offered sink: filled (see its fields), or declined because
  // bytes are on offer in the pipe now (read them, then offer again) or because nothing that
  // takes sinks feeds this direction (read the pipe from now on).
  enum class SinkOutcome { Filled, BytesWaiting, NoCopier };
  // Offers `sink` and waits until the copier has finished it. Only a copier on the awaiting
  // coroutine's executor takes it. Bytes on offer decline it, and the copier then waits for the
  // next offer (or a read that has to wait) before it reads its source again, so a reader that
  // reads them and offers again is not overtaken by the next bytes. A write that is no
  // copier's, a close or the awaiter's cancellation before the copier took it declines it
  // (BytesWaiting: the next read tells). Cancelled after that, it closes the sink's socket,
  // which makes the copier finish soon.
  constant::Task<SinkOutcome> OfferSink(std::shared_ptr<PipeSink> sink);

  // Writer side: marks this end's direction as fed by a copier on `ex` that takes sinks, for as
  // long as the mark lives.
  class SinkCopier {
   public:
    SinkCopier(PipeEnd& end, const constant::Executor& ex);
    ~SinkCopier();
    SinkCopier(const SinkCopier&) = delete;
    SinkCopier& operator=(const SinkCopier&) = delete;
    // The sink a reader offers now, taken (the caller must Finish it), or null; then Wanted()
    // tells whether the reader has said it will offer one.
    std::shared_ptr<PipeSink> Take();
    bool Wanted() const { return wanted_; }
    // Waits while the reader has said it will offer a sink: that sink, taken, or null when
    // none is wanted any more (or on a close or cancellation).
    constant::Task<std::shared_ptr<PipeSink>> Next();

   private:
    // The offered sink, marked taken, or null; under the pipe's lock.
    std::shared_ptr<PipeSink> TakeLocked();
    PipeEnd& end_;
    std::unique_ptr<Signal> sig_;
    bool wanted_ = false;
  };

 private:
  void MarkCopier(const constant::Executor* ex, Signal* sig);

  std::shared_ptr<State> s_;
  int side_;
};

bool IsPipe(constant::Stream& s);

}  // namespace veyra::net
