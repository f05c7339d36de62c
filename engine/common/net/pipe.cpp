#include "engine/common/net/pipe.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::net {

namespace asio = boost::asio;

namespace {

using constant::Deadline;

struct Op {
  std::span<std::byte> rbuf;
  std::span<const std::byte> wdata;
  std::size_t n = 0;
  bool done = false;
  Signal* sig = nullptr;
};

// Bytes written at one end on their way to the other.
struct Dir {
  std::deque<Op*> readers;         // reads pending at the receiving end
  Op* writer = nullptr;            // the write on offer (one at a time per end)
  std::deque<Signal*> writeQueue;  // writes waiting for their turn

  void ReleaseSlot() {
    writer = nullptr;
    if (!writeQueue.empty()) writeQueue.front()->Notify();
  }
};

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

struct PipeEnd::State {
  explicit State(constant::Executor e) : ex(std::move(e)) {}
  constant::Executor ex;
  std::mutex mu;
  bool closed[2] = {false, false};
  Deadline rd[2], wr[2];
  Dir dir[2];  // dir[i] carries what end i writes

  // Wakes every operation waiting at end `side` (reads and writes).
  void WakeEnd(int side) {
    for (Op* r : dir[1 - side].readers) r->sig->Notify();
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
      }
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
      if (!offering) {
        if (d.writer) {
          if (!queued) d.writeQueue.push_back(&sig), queued = true;
        } else {
          if (queued) Erase(d.writeQueue, &sig), queued = false;
          // Hand the bytes straight to reads that are already waiting.
          bool fed = false;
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
            if (!d.writeQueue.empty()) d.writeQueue.front()->Notify();
            co_return data.size();
          }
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
  s_->WakeEnd(0);
  s_->WakeEnd(1);
}

constant::Addr PipeEnd::LocalAddr() const { return PipeAddr(); }
constant::Addr PipeEnd::RemoteAddr() const { return PipeAddr(); }

void PipeEnd::SetReadDeadline(constant::Deadline t) {
  std::lock_guard lock(s_->mu);
  if (s_->closed[0] || s_->closed[1]) return;
  s_->rd[side_] = t;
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
