/*
 * Joins two stream ends through one shared State, whose mutex guards both directions. Whichever of
 * a read and a write arrives second copies the bytes under that lock and notifies the waiting Op
 * once it is served. Waiting coroutines loop: judge the state under the lock, let go of it, sleep
 * on a Signal, judge again, so a wake-up is only a hint. A reader can instead offer a PipeSink,
 * which the holder of a SinkCopier on the same executor takes and finishes, so those bytes never
 * enter the pipe.
 */
#include "engine/common/net/pipe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "engine/common/net/signal.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::net {

namespace asio = boost::asio;

namespace {

using constant::Deadline;

// One pending read or write. It lives in the frame of its coroutine while Dir holds a bare pointer
// to it, so it must be out of Dir before that coroutine returns. `n` counts the bytes received by
// a read, or those already taken from a write.
struct Op {
  std::span<std::byte> rbuf;
  std::span<const std::byte> wdata;
  std::size_t n = 0;
  bool done = false;
  Signal* sig = nullptr;
};

// Bytes written at one end on their way to the other.
struct Dir {
  // Never non-empty while `writer` is set: a read queues only when no write is on offer, and a
  // write serves the queued reads before it offers the rest.
  std::deque<Op*> readers;                   // reads pending at the receiving end
  Op* writer = nullptr;                      // the write on offer (one at a time per end)
  std::deque<Signal*> writeQueue;            // writes waiting for their turn
  std::shared_ptr<PipeSink> sink;            // offered by the receiving end, not taken yet
  std::optional<constant::Executor> copier;  // where the copier that takes sinks runs
  Signal* copierSig = nullptr;               // wakes that copier
  bool sinkWanted = false;  // the reader declined bytes on offer and will offer a sink

  void WakeCopier() {
    if (copierSig) copierSig->Notify();
  }

  // The offered sink goes back to its reader untaken.
  void DeclineSink() {
    if (auto s = std::exchange(sink, nullptr)) s->Wake();
  }

  void ReleaseSlot() {
    writer = nullptr;
    if (!writeQueue.empty()) writeQueue.front()->Notify();
  }
};

// A default-constructed deadline means none.
bool Passed(Deadline d) { return d != Deadline() && d <= constant::DeadlineClock::now(); }

Error Timeout(const char* op) {
  return Error::Wrap(std::string(op) + " pipe: i/o timeout", {ErrTimeout()});
}

const constant::Addr& PipeAddr() {
  static const constant::Addr a = std::make_shared<constant::TextAddr>("pipe", "pipe");
  return a;
}

template <class T>
void Erase(std::deque<T>& q, T v) {
  q.erase(std::remove(q.begin(), q.end(), v), q.end());
}

}  // namespace

// Owned jointly by both ends, so it outlives whichever goes first. `closed`, `rd` and `wr` are
// indexed by the end they belong to.
struct PipeEnd::State {
  explicit State(constant::Executor e) : ex(std::move(e)) {}
  constant::Executor ex;
  std::mutex mu;
  bool closed[2] = {false, false};
  Deadline rd[2], wr[2];
  Dir dir[2];  // dir[i] carries what end i writes

  // Wakes every operation waiting at end `side` (reads and writes).
  void WakeEnd(int side) {
    // What `side` reads travels in the other end's direction, hence the flipped index for readers
    // and sinks.
    for (Op* r : dir[1 - side].readers) r->sig->Notify();
    if (dir[1 - side].sink) dir[1 - side].sink->Wake();
    if (dir[side].writer) dir[side].writer->sig->Notify();
    for (Signal* s : dir[side].writeQueue) s->Notify();
  }
};

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> Pipe(constant::Executor ex) {
  if (!ex) ex = runtime::DefaultExecutor();
  auto s = std::make_shared<PipeEnd::State>(std::move(ex));
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

PipeEnd::PipeEnd(std::shared_ptr<State> s, int side) : s_(std::move(s)), side_(side) {}
PipeEnd::~PipeEnd() { Close(); }

constant::Executor PipeEnd::GetExecutor() { return s_->ex; }

constant::Task<Result<std::size_t>> PipeEnd::Read(std::span<std::byte> buf) {
  State& s = *s_;
  const int other = 1 - side_;
  Dir& d = s.dir[other];
  Signal sig(s.ex);
  Op op;
  op.rbuf = buf;
  op.sig = &sig;
  bool registered = false;
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    Deadline dl;
    {
      std::lock_guard lock(s.mu);
      // Checked before the errors: a read already served keeps its bytes even if a close, deadline
      // or cancellation came before it resumed.
      if (op.done) co_return op.n;
      Error err;
      if (s.closed[side_])
        err = ErrClosedPipe();
      else if (s.closed[other])
        err = ErrEOF();
      else if (Passed(s.rd[side_]))
        err = Timeout("read");
      else if (cs.cancelled() != asio::cancellation_type::none)
        err = ErrCanceled();
      if (!err.IsNil()) {
        if (registered) Erase(d.readers, &op);
        co_return Unexpected(err);
      }
      if (!registered) {
        if (Op* w = d.writer) {
          // A 10-byte write read through 4-byte buffers gives k = 4, 4, 2, and the third read
          // completes the write. An empty write gives k = 0 and completes with the first read.
          std::size_t k = std::min(buf.size(), w->wdata.size() - w->n);
          if (k) std::memcpy(buf.data(), w->wdata.data() + w->n, k);
          w->n += k;
          if (w->n == w->wdata.size()) {
            w->done = true;
            w->sig->Notify();
            d.ReleaseSlot();
          }
          co_return k;
        }
        d.readers.push_back(&op);
        registered = true;
        // A reader that waits for bytes wants no sink any more.
        if (d.sinkWanted) {
          d.sinkWanted = false;
          d.WakeCopier();
        }
      }
      // Copied under the lock because the wait runs without it; a later SetReadDeadline wakes this
      // read, which then picks up the new value.
      dl = s.rd[side_];
    }
    co_await sig.Wait(dl);
  }
}

constant::Task<Result<std::size_t>> PipeEnd::Write(std::span<const std::byte> data) {
  State& s = *s_;
  const int other = 1 - side_;
  Dir& d = s.dir[side_];
  Signal sig(s.ex);
  Op op;
  op.wdata = data;
  op.sig = &sig;
  bool queued = false, offering = false;
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    Deadline dl;
    {
      std::lock_guard lock(s.mu);
      if (op.done) co_return data.size();
      Error err;
      if (s.closed[side_] || s.closed[other])
        err = ErrClosedPipe();
      else if (Passed(s.wr[side_]))
        err = Timeout("write");
      else if (cs.cancelled() != asio::cancellation_type::none)
        err = ErrCanceled();
      if (!err.IsNil()) {
        if (queued) Erase(d.writeQueue, &sig);
        if (offering) d.ReleaseSlot();
        co_return Unexpected(err);
      }
      // A writer that is not the sink's copier: the reader reads instead.
      d.DeclineSink();
      if (!offering) {
        // One write holds the slot until its last byte is taken, so bytes of concurrent writes
        // never interleave.
        if (d.writer) {
          if (!queued) d.writeQueue.push_back(&sig), queued = true;
        } else {
          if (queued) Erase(d.writeQueue, &sig), queued = false;
          // Hand the bytes straight to reads that are already waiting.
          bool fed = false;
          // `!fed` lets an empty write complete one waiting read with 0 bytes. With two 4-byte
          // reads waiting, a 10-byte write hands out 4 and 4, then offers the remaining 2.
          while (!d.readers.empty() && (op.n < data.size() || !fed)) {
            Op* r = d.readers.front();
            d.readers.pop_front();
            std::size_t k = std::min(r->rbuf.size(), data.size() - op.n);
            if (k) std::memcpy(r->rbuf.data(), data.data() + op.n, k);
            op.n += k;
            r->n = k;
            r->done = true;
            r->sig->Notify();
            fed = true;
          }
          if (fed && op.n == data.size()) {
            // This write never took the slot, so ReleaseSlot will not run for it; the next queued
            // write has to be woken here.
            if (!d.writeQueue.empty()) d.writeQueue.front()->Notify();
            co_return data.size();
          }
          // From here on the other end's reads copy out of `data`, so the caller's buffer must
          // stay valid until this coroutine returns.
          d.writer = &op;
          offering = true;
        }
      }
      dl = s.wr[side_];
    }
    co_await sig.Wait(dl);
  }
}

void PipeEnd::Close() {
  std::lock_guard lock(s_->mu);
  if (s_->closed[side_]) return;
  s_->closed[side_] = true;
  // Both ends are woken because closing either one ends the pending operations of both.
  s_->WakeEnd(0);
  s_->WakeEnd(1);
  for (Dir& d : s_->dir) {
    d.DeclineSink();
    d.WakeCopier();
  }
}

PipeSink::PipeSink(TcpConn& c, std::size_t want, const constant::Executor& ex)
    : conn(&c), left(want), sig_(std::make_unique<Signal>(ex)) {}
PipeSink::~PipeSink() = default;

void PipeSink::Finish() {
  {
    // Setting the flag under the lock publishes the result fields written before it to a reader
    // that sees Finished() return true. That reader may drop its reference before the notify
    // below, so the copier must hold its own until this returns.
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  sig_->Notify();
}

void PipeSink::Wake() { sig_->Notify(); }

bool PipeSink::Finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

constant::Task<PipeEnd::SinkOutcome> PipeEnd::OfferSink(std::shared_ptr<PipeSink> sink) {
  State& s = *s_;
  Dir& d = s.dir[1 - side_];
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(s.mu);
    if (s.closed[0] || s.closed[1]) co_return SinkOutcome::BytesWaiting;  // the read tells
    // The copier will write into the reader's socket, so both must run on the same executor.
    if (!d.copier || *d.copier != ex) co_return SinkOutcome::NoCopier;
    if (d.writer) {
      // Makes the copier wait in Next instead of reading its source, which leaves the reader time
      // to drain the pipe and offer again.
      d.sinkWanted = true;
      co_return SinkOutcome::BytesWaiting;
    }
    if (d.sink) co_return SinkOutcome::BytesWaiting;
    d.sink = sink;
    d.sinkWanted = false;
    d.WakeCopier();
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  bool closedConn = false;
  for (;;) {
    bool taken;
    {
      std::lock_guard lock(s.mu);
      // TakeLocked clears `d.sink` and sets `taken_` under this same lock, so a sink that is
      // neither taken nor still on offer was declined.
      taken = sink->taken_;
      if (!taken) {
        if (d.sink != sink) co_return SinkOutcome::BytesWaiting;  // declined
        if (cs.cancelled() != asio::cancellation_type::none) {
          // Withdrawn under the lock, so no copier can take a sink whose reader has stopped
          // waiting.
          d.sink = nullptr;
          co_return SinkOutcome::BytesWaiting;
        }
      }
    }
    if (taken) {
      // Once taken, the only way out is Finished: until then the copier still uses the socket
      // behind `conn`.
      if (sink->Finished()) co_return SinkOutcome::Filled;
      // The copier writes into the socket: closing it makes the copier finish.
      if (!closedConn && cs.cancelled() != asio::cancellation_type::none) {
        sink->conn->Close();
        closedConn = true;
      }
    }
    co_await sink->sig_->Wait({});
  }
}

// A null `ex` removes the mark and declines a sink still on offer, since its reader would
// otherwise wait for a copier that is gone.
void PipeEnd::MarkCopier(const constant::Executor* ex, Signal* sig) {
  std::lock_guard lock(s_->mu);
  Dir& d = s_->dir[side_];
  d.copierSig = sig;
  d.sinkWanted = false;
  if (ex) {
    d.copier = *ex;
  } else {
    d.copier.reset();
    d.DeclineSink();
  }
}

PipeEnd::SinkCopier::SinkCopier(PipeEnd& end, const constant::Executor& ex)
    : end_(end), sig_(std::make_unique<Signal>(ex)) {
  end_.MarkCopier(&ex, sig_.get());
}
// Runs before `sig_` is destroyed, so WakeCopier never finds a dangling pointer.
PipeEnd::SinkCopier::~SinkCopier() { end_.MarkCopier(nullptr, nullptr); }
std::shared_ptr<PipeSink> PipeEnd::SinkCopier::TakeLocked() {
  auto sink = std::exchange(end_.s_->dir[end_.side_].sink, nullptr);
  if (sink) sink->taken_ = true;
  return sink;
}

std::shared_ptr<PipeSink> PipeEnd::SinkCopier::Take() {
  std::lock_guard lock(end_.s_->mu);
  Dir& d = end_.s_->dir[end_.side_];
  auto sink = TakeLocked();
  // Tells the caller to await Next rather than read its source; false whenever a sink was taken.
  wanted_ = !sink && d.sinkWanted;
  return sink;
}

constant::Task<std::shared_ptr<PipeSink>> PipeEnd::SinkCopier::Next() {
  State& s = *end_.s_;
  Dir& d = s.dir[end_.side_];
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (auto sink = TakeLocked()) co_return sink;
      // OfferSink clears `sinkWanted` as it stores the sink, and a read that has to wait clears it
      // without one; the latter ends this wait with null.
      if (!d.sinkWanted || s.closed[0] || s.closed[1] ||
          cs.cancelled() != asio::cancellation_type::none)
        co_return nullptr;
    }
    co_await sig_->Wait({});
  }
}

constant::Addr PipeEnd::LocalAddr() const { return PipeAddr(); }
constant::Addr PipeEnd::RemoteAddr() const { return PipeAddr(); }

void PipeEnd::SetReadDeadline(constant::Deadline t) {
  std::lock_guard lock(s_->mu);
  if (s_->closed[0] || s_->closed[1]) return;
  s_->rd[side_] = t;
  // Pending operations judge the new deadline at once: one already past times them out, a cleared
  // one lets them wait on.
  s_->WakeEnd(side_);
}

void PipeEnd::SetWriteDeadline(constant::Deadline t) {
  std::lock_guard lock(s_->mu);
  if (s_->closed[0] || s_->closed[1]) return;
  s_->wr[side_] = t;
  s_->WakeEnd(side_);
}

bool IsPipe(constant::Stream& s) { return dynamic_cast<PipeEnd*>(&s) != nullptr; }

}  // namespace veyra::net
