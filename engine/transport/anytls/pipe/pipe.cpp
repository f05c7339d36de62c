/*
 * Moves bytes from a writer's span straight into a reader's buffer, with no storage between them.
 * Write publishes an Offer that lives in its own coroutine frame; Read copies from it, advances
 * its count and wakes the writer, which finishes once the offer is delivered. Both sides loop:
 * check the shared state under one mutex, register their Signal, release the mutex, wait and check
 * again. Closing, deadlines and cancellation are seen in that same check, and guards withdraw the
 * frame's pointers on the way out.
 */
#include "engine/transport/anytls/pipe/pipe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/anytls/pipe/deadline.h"

namespace veyra::transport::anytls::pipe {

namespace asio = boost::asio;
using net::Signal;

namespace {

// Keeps the first error stored.
class OnceError {
 public:
  void Store(const Error& e) {
    if (!e_) e_ = e;
  }
  const std::optional<Error>& Load() const { return e_; }

 private:
  std::optional<Error> e_;
};

// Lives in the frame of the Write that made it; n and taken change under PipeState::mu. With 10
// bytes on offer and 4-byte buffers, n goes 4, 8, 10.
struct Offer {
  std::span<const std::byte> data;
  std::size_t n = 0;
  bool taken = false;  // a reader took part of it (so an empty offer counts as delivered)
  Signal* writer = nullptr;
  bool Delivered() const { return taken && n == data.size(); }
};

template <class T>
void Erase(std::vector<T>& v, T x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

bool Cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

struct PipeState {
  explicit PipeState(constant::Executor e)
      : ex(std::move(e)), readDeadline(ex), writeDeadline(ex) {}
  constant::Executor ex;
  std::mutex mu;         // over everything below but the deadlines (which lock themselves)
  bool writing = false;  // a writer holds the turn
  std::deque<Signal*> writeQueue;  // writers waiting for the turn
  Offer* offer = nullptr;          // the bytes on offer
  std::vector<Signal*> readers;    // reads waiting for an offer
  bool done = false;
  OnceError rerr, werr;
  PipeDeadline readDeadline, writeDeadline;

  // The other end's cause shows only while this end has stored none: after the writer's Close a
  // read gets ErrEOF(), but once the reader has closed too it gets ErrClosedPipe().
  Error ReadCloseError() const {
    if (!rerr.Load() && werr.Load()) return *werr.Load();
    return ErrClosedPipe();
  }
  Error WriteCloseError() const {
    if (!werr.Load() && rerr.Load()) return *rerr.Load();
    return ErrClosedPipe();
  }
  // Under mu.
  void WakeAll() {
    for (auto* r : readers) r->Notify();
    if (offer) offer->writer->Notify();
    for (auto* w : writeQueue) w->Notify();
  }
  // Under mu. The woken writer stays in the queue until it claims the turn itself in Write.
  void ReleaseTurn() {
    writing = false;
    if (!writeQueue.empty()) writeQueue.front()->Notify();
  }
  void CloseWith(OnceError& which, const Error& cause) {
    std::lock_guard lock(mu);
    // Stored even when the pipe is already closed, since the close errors depend on which ends
    // have a cause.
    which.Store(cause);
    if (done) return;
    done = true;
    WakeAll();
  }
};

std::pair<PipeReader, PipeWriter> Pipe(constant::Executor ex) {
  if (!ex) ex = runtime::DefaultExecutor();
  auto p = std::make_shared<PipeState>(std::move(ex));
  return {PipeReader(p), PipeWriter(p)};
}

constant::Task<Result<std::size_t>> PipeReader::Read(std::span<std::byte> buf) {
  PipeState& p = *p_;
  Signal sig(p.ex);
  bool registered = false;
  // Leaves no pointer to this frame behind, however the read ends.
  struct Unregister {
    PipeState& p;
    Signal* sig;
    bool& registered;
    ~Unregister() {
      if (!registered) return;
      p.readDeadline.RemoveWaiter(sig);
      std::lock_guard lock(p.mu);
      Erase(p.readers, sig);
    }
  } unregister{p, &sig, registered};
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    {
      std::lock_guard lock(p.mu);
      // The deadline takes its own lock while mu is held here, so no code may take the two the
      // other way round. A passed deadline wins over a closed pipe.
      if (p.readDeadline.Passed()) co_return Unexpected(ErrTimeout());
      if (p.done) co_return Unexpected(p.ReadCloseError());
      if (Offer* o = p.offer; o && !o->Delivered()) {
        std::size_t k = std::min(buf.size(), o->data.size() - o->n);
        // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
        if (k) std::memcpy(buf.data(), o->data.data() + o->n, k);
        o->n += k;
        o->taken = true;
        o->writer->Notify();
        co_return k;
      }
      // Checked after the offer, so bytes that are ready still reach a cancelled read.
      if (Cancelled(cs)) co_return Unexpected(ErrCanceled());
      if (!registered) {
        p.readers.push_back(&sig);
        p.readDeadline.AddWaiter(&sig);
        registered = true;
      }
    }
    // A Notify that comes between the unlock and this wait has to be remembered by the signal, or
    // the wake-up is lost.
    co_await sig.Wait(constant::Deadline());
  }
}

void PipeReader::Close() { p_->CloseWith(p_->rerr, ErrClosedPipe()); }

Result<void> PipeReader::SetReadDeadline(constant::Deadline t) {
  {
    std::lock_guard lock(p_->mu);
    if (p_->done) return Unexpected(ErrClosedPipe());
  }
  p_->readDeadline.Set(t);
  return {};
}

constant::Task<WriteResult> PipeWriter::Write(std::span<const std::byte> data) {
  PipeState& p = *p_;
  Signal sig(p.ex);
  Offer offer{data, 0, false, &sig};
  bool queued = false, turn = false, onDeadline = false;
  // Leaves no pointer to this frame behind, however the write ends.
  struct Cleanup {
    PipeState& p;
    Signal* sig;
    Offer* offer;
    bool &queued, &turn, &onDeadline;
    ~Cleanup() {
      if (onDeadline) p.writeDeadline.RemoveWaiter(sig);
      std::lock_guard lock(p.mu);
      if (queued)
        p.writeQueue.erase(std::remove(p.writeQueue.begin(), p.writeQueue.end(), sig),
                           p.writeQueue.end());
      if (p.offer == offer) p.offer = nullptr;
      if (turn) p.ReleaseTurn();
    }
  } cleanup{p, &sig, &offer, queued, turn, onDeadline};
  auto cs = co_await asio::this_coro::cancellation_state;
  p.writeDeadline.AddWaiter(&sig);
  onDeadline = true;
  for (;;) {
    {
      std::lock_guard lock(p.mu);
      // Checked first: a write whose last byte was taken reports success even if the pipe closed
      // or the deadline passed before it woke.
      if (offer.Delivered()) co_return WriteResult{data.size(), {}};
      if (p.writeDeadline.Passed()) co_return WriteResult{offer.n, ErrTimeout()};
      if (p.done) co_return WriteResult{offer.n, p.WriteCloseError()};
      if (Cancelled(cs)) co_return WriteResult{offer.n, ErrCanceled()};
      if (!turn) {
        if (p.writing) {
          if (!queued) p.writeQueue.push_back(&sig), queued = true;
        } else {
          if (queued) {
            p.writeQueue.erase(std::remove(p.writeQueue.begin(), p.writeQueue.end(), &sig),
                               p.writeQueue.end());
            queued = false;
          }
          p.writing = turn = true;
          p.offer = &offer;
          // Wakes every waiting read; one that finds the offer already used up waits again.
          for (auto* r : p.readers) r->Notify();
        }
      }
    }
    co_await sig.Wait(constant::Deadline());
  }
}

void PipeWriter::Close() { p_->CloseWith(p_->werr, ErrEOF()); }

Result<void> PipeWriter::SetWriteDeadline(constant::Deadline t) {
  {
    std::lock_guard lock(p_->mu);
    if (p_->done) return Unexpected(ErrClosedPipe());
  }
  p_->writeDeadline.Set(t);
  return {};
}

}  // namespace veyra::transport::anytls::pipe
