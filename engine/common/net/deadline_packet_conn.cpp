/*
 * Gives both read kinds of a packet connection a software deadline. ReadFrom and WaitReadFrom
 * share TakeKept, which returns a datagram kept by a background read, returns a timeout or
 * cancellation, or sets `direct` to tell the caller to read the wrapped connection itself. The
 * caller then clears `inRead` when that read is done. Background reads use WaitReadFrom whichever
 * kind the caller asked for, and leave their result in `kept` under `mu`. Deadline changes reach a
 * waiting read through the signal.
 */
#include "engine/common/net/deadline_packet_conn.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/net/signal.h"

namespace veyra::net {

namespace asio = boost::asio;

namespace {
using constant::Deadline;

// The default Deadline stands for no deadline and is not treated as passed.
bool Passed(Deadline d) { return d != Deadline() && d <= constant::DeadlineClock::now(); }

// One datagram received by a background read, of either read kind.
struct Kept {
  constant::WaitReadResult packet;  // its release gives the memory back
  Error err;
};
}  // namespace

struct DeadlinePacketConn::Impl {
  explicit Impl(constant::PacketConnPtr u) : up(std::move(u)), sig(up->GetExecutor()) {}
  // A datagram that was kept but not read still owns memory; it is given back here, once the
  // connection and the background task have both let go of the Impl.
  ~Impl() {
    if (kept && kept->packet.release) kept->packet.release();
  }
  constant::PacketConnPtr up;
  Signal sig;
  mutable std::mutex mu;
  bool pending = false;
  std::optional<Kept> kept;
  std::atomic<Deadline::rep> deadline{0};
  std::atomic<bool> disablePipe{false};
  std::atomic<bool> inRead{false};

  Deadline Load() const { return Deadline(Deadline::duration(deadline.load())); }

  void StartBackground(const std::shared_ptr<Impl>& self);
};

void DeadlinePacketConn::Impl::StartBackground(const std::shared_ptr<Impl>& self) {
  pending = true;
  asio::co_spawn(
      up->GetExecutor(),
      [self]() -> constant::Task<void> {
        // WaitReadFrom brings its own memory, so no buffer size has to be chosen for a later
        // reader and no caller's span is touched.
        auto r = co_await self->up->WaitReadFrom();
        Kept k;
        if (r)
          k.packet = std::move(*r);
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

namespace {

// The shared wait of both read kinds: a kept datagram, or (direct set, nothing returned) the
// word to read the wrapped connection directly.
constant::Task<Result<std::optional<Kept>>> TakeKept(
    const std::shared_ptr<DeadlinePacketConn::Impl>& self, bool& direct) {
  auto& im = *self;
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    Deadline dl = im.Load();
    {
      std::lock_guard lock(im.mu);
      if (im.kept) {
        std::optional<Kept> k = std::move(im.kept);
        // A moved-from optional still holds a value; without the reset the next read would take an
        // empty datagram.
        im.kept.reset();
        co_return k;
      }
      // Tested after `kept`, so a datagram that has arrived is delivered even past the deadline.
      if (Passed(dl)) co_return Unexpected(ErrTimeout());
      if (cs.cancelled() != asio::cancellation_type::none) co_return Unexpected(ErrCanceled());
      if (!im.pending) {
        if (im.disablePipe.load() || dl == Deadline()) {
          direct = true;
          // Set under the lock and before the caller starts its read: a SetReadDeadline in between
          // already goes to the wrapped connection.
          im.inRead = true;
          // An empty optional comes with `direct` set and in no other case; callers test `direct`
          // before they dereference.
          co_return std::optional<Kept>();
        }
        im.StartBackground(self);
      }
    }
    co_await im.sig.Wait(dl);
  }
}

}  // namespace

DeadlinePacketConn::DeadlinePacketConn(constant::PacketConnPtr up)
    : impl_(std::make_shared<Impl>(std::move(up))) {}

DeadlinePacketConn::~DeadlinePacketConn() {
  std::lock_guard lock(impl_->mu);
  if (impl_->pending) impl_->up->Close();
}

constant::Task<Result<std::pair<std::size_t, constant::Addr>>> DeadlinePacketConn::ReadFrom(
    std::span<std::byte> buf) {
  bool direct = false;
  auto k = co_await TakeKept(impl_, direct);
  if (direct) {
    auto r = co_await impl_->up->ReadFrom(buf);
    impl_->inRead = false;
    co_return r;
  }
  if (!k) co_return Unexpected(k.error());
  Kept& kept = **k;
  if (!kept.err.IsNil()) co_return Unexpected(kept.err);
  // A datagram of 1500 bytes read into 512 gives 512; an empty one gives 0 and skips the copy.
  std::size_t n = std::min(buf.size(), kept.packet.data.size());
  if (n) std::memcpy(buf.data(), kept.packet.data.data(), n);
  auto from = kept.packet.from;
  if (kept.packet.release) kept.packet.release();  // the rest of a longer datagram is dropped
  co_return std::pair{n, from};
}

constant::Task<Result<constant::WaitReadResult>> DeadlinePacketConn::WaitReadFrom() {
  bool direct = false;
  auto k = co_await TakeKept(impl_, direct);
  if (direct) {
    auto r = co_await impl_->up->WaitReadFrom();
    impl_->inRead = false;
    co_return r;
  }
  if (!k) co_return Unexpected(k.error());
  if (!(*k)->err.IsNil()) co_return Unexpected((*k)->err);
  // The release function moves along with the data, so from here the receiver has to call it.
  co_return std::move((*k)->packet);
}

void DeadlinePacketConn::SetReadDeadline(constant::Deadline t) {
  Impl& im = *impl_;
  if (im.disablePipe.load()) return im.up->SetReadDeadline(t);
  if (im.inRead.load()) {
    im.disablePipe = true;
    return im.up->SetReadDeadline(t);
  }
  im.deadline = t.time_since_epoch().count();
  im.sig.Notify();
}

bool DeadlinePacketConn::ReaderReplaceable() const {
  std::lock_guard lock(impl_->mu);
  // A reader that bypassed this object would miss the kept datagram or race the pending read.
  if (impl_->pending || impl_->kept) return false;
  return impl_->disablePipe.load() || impl_->Load() == Deadline();
}

void DeadlinePacketConn::AppendToChains(const constant::ProxyAdapter& a) {
  impl_->up->AppendToChains(a);
}
const constant::Chain& DeadlinePacketConn::Chains() const { return impl_->up->Chains(); }
std::string DeadlinePacketConn::RemoteDestination() const { return impl_->up->RemoteDestination(); }
constant::Executor DeadlinePacketConn::GetExecutor() { return impl_->up->GetExecutor(); }
constant::Task<Result<std::size_t>> DeadlinePacketConn::WriteTo(std::span<const std::byte> data,
                                                                const constant::Addr& to) {
  return impl_->up->WriteTo(data, to);
}
void DeadlinePacketConn::Close() { impl_->up->Close(); }
constant::Addr DeadlinePacketConn::LocalAddr() const { return impl_->up->LocalAddr(); }
void DeadlinePacketConn::SetWriteDeadline(constant::Deadline t) { impl_->up->SetWriteDeadline(t); }
constant::PacketConn* DeadlinePacketConn::Upstream() { return impl_->up.get(); }

constant::PacketConnPtr NewDeadlinePacketConn(constant::PacketConnPtr pc) {
  if (dynamic_cast<DeadlinePacketConn*>(pc.get())) return pc;
  return std::make_unique<DeadlinePacketConn>(std::move(pc));
}

}  // namespace veyra::net
