/*
 * Races a stream's reads against a deadline that can change while a read waits. Read loops over
 * the shared Impl: it hands out what an earlier background read kept, checks the deadline and
 * cancellation, then either reads the stream directly or starts a background read and waits on the
 * signal. The background task and the caller meet in `kept` and `pending`, both under `mu`.
 * SetReadDeadline wakes a waiting Read, or passes the deadline on when a direct read is in
 * progress. Writes, closing and addresses go straight to the wrapped stream.
 */
#include "engine/common/net/deadline_conn.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/net/pipe.h"
#include "engine/common/net/signal.h"
#include "engine/common/net/wrapper.h"

namespace veyra::net {

namespace {
using constant::Deadline;

// A default Deadline means none, so it does not count as passed.
bool Passed(Deadline d) { return d != Deadline() && d <= constant::DeadlineClock::now(); }

struct Kept {
  std::vector<std::byte> data;
  std::size_t off = 0;
  Error err;
};
}  // namespace

struct DeadlineConn::Impl {
  explicit Impl(constant::StreamPtr u) : up(std::move(u)), sig(up->GetExecutor()) {}
  constant::StreamPtr up;
  Signal sig;  // raised by a finished background read and by deadline changes
  std::mutex mu;
  bool pending = false;      // a background read runs
  std::optional<Kept> kept;  // its result, not yet handed out in full
  // Tick count of the deadline, so that it fits an atomic; 0 is the default Deadline, meaning
  // none.
  std::atomic<Deadline::rep> deadline{0};
  std::atomic<bool> disablePipe{false};
  std::atomic<bool> inRead{false};

  Deadline Load() const { return Deadline(Deadline::duration(deadline.load())); }
};

DeadlineConn::DeadlineConn(constant::StreamPtr up) : impl_(std::make_shared<Impl>(std::move(up))) {}

DeadlineConn::~DeadlineConn() {
  std::lock_guard lock(impl_->mu);
  if (impl_->pending) impl_->up->Close();
}

constant::Task<Result<std::size_t>> DeadlineConn::Read(std::span<std::byte> buf) {
  Impl& im = *impl_;
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Loaded anew in each round, since SetReadDeadline may have changed it during the wait.
    Deadline dl = im.Load();
    {
      std::unique_lock lock(im.mu);
      if (im.kept) {
        // Bytes first; the kept error comes with the read that finds no bytes left.
        Kept& k = *im.kept;
        std::size_t left = k.data.size() - k.off;
        // Reached after an error, or after a read that brought zero bytes without one; the latter
        // is dropped and the loop goes on.
        if (left == 0) {
          Error err = k.err;
          im.kept.reset();
          if (!err.IsNil()) co_return Unexpected(err);
          continue;
        }
        std::size_t n = std::min(buf.size(), left);
        std::memcpy(buf.data(), k.data.data() + k.off, n);
        // With 100 bytes kept and a buffer of 30, `off` becomes 30 and the next read finds 70
        // left.
        k.off += n;
        if (k.off == k.data.size() && k.err.IsNil()) im.kept.reset();
        co_return n;
      }
      if (Passed(dl)) co_return Unexpected(ErrTimeout());
      if (cs.cancelled() != asio::cancellation_type::none) co_return Unexpected(ErrCanceled());
      if (!im.pending) {
        if (im.disablePipe.load() || dl == Deadline()) {
          im.inRead = true;
          lock.unlock();
          auto r = co_await im.up->Read(buf);
          im.inRead = false;
          co_return r;
        }
        // One background read of the caller's size; it owns the read until it keeps a result.
        im.pending = true;
        // Keeps the Impl, and with it the stream, alive if the DeadlineConn is destroyed first.
        auto self = impl_;
        std::size_t size = buf.size();
        // The read may finish inside co_spawn (dispatched on this executor) and then takes the
        // lock itself.
        lock.unlock();
        asio::co_spawn(
            im.up->GetExecutor(),
            [self, size]() -> constant::Task<void> {
              // The task fills its own buffer: the caller's span may be gone once the caller has
              // left with a timeout.
              std::vector<std::byte> data(size);
              auto r = co_await self->up->Read(data);
              Kept k;
              if (r)
                data.resize(*r), k.data = std::move(data);
              else
                k.err = r.error();
              {
                std::lock_guard l(self->mu);
                self->kept = std::move(k);
                self->pending = false;
              }
              self->sig.Notify();
            },
            asio::detached);
      }
    }
    co_await im.sig.Wait(dl);
  }
}

constant::Executor DeadlineConn::GetExecutor() { return impl_->up->GetExecutor(); }
constant::Task<Result<std::size_t>> DeadlineConn::Write(std::span<const std::byte> data) {
  return impl_->up->Write(data);
}
Result<void> DeadlineConn::CloseWrite() { return impl_->up->CloseWrite(); }
void DeadlineConn::Close() { impl_->up->Close(); }
constant::Addr DeadlineConn::LocalAddr() const { return impl_->up->LocalAddr(); }
constant::Addr DeadlineConn::RemoteAddr() const { return impl_->up->RemoteAddr(); }
void DeadlineConn::SetWriteDeadline(constant::Deadline t) { impl_->up->SetWriteDeadline(t); }
constant::Stream* DeadlineConn::Upstream() { return impl_->up.get(); }

void DeadlineConn::SetReadDeadline(constant::Deadline t) {
  Impl& im = *impl_;
  if (im.disablePipe.load()) return im.up->SetReadDeadline(t);
  if (im.inRead.load()) {
    im.disablePipe = true;
    return im.up->SetReadDeadline(t);
  }
  im.deadline = t.time_since_epoch().count();
  im.sig.Notify();
}

bool DeadlineConn::ReaderReplaceable() const {
  std::lock_guard lock(impl_->mu);
  // Going around this object now would lose kept bytes or compete with the running read.
  if (impl_->pending || impl_->kept) return false;
  return impl_->disablePipe.load() || impl_->Load() == Deadline();
}

constant::StreamPtr NewDeadlineConn(constant::StreamPtr c) {
  constant::Stream& r = UnwrapReader(*c);
  for (constant::Stream* s : {c.get(), &r})
    if (IsPipe(*s) || dynamic_cast<DeadlineConn*>(s)) return c;
  return std::make_unique<DeadlineConn>(std::move(c));
}

}  // namespace veyra::net
