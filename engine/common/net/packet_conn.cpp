/*
 * Wraps packet connections for special uses: writes that take turns, a fixed peer behind a stream
 * interface, and a pooled-buffer read built on plain ReadFrom. Each wrapper takes ownership of the
 * connection it is given and forwards to it.
 */
#include "engine/common/net/packet_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/udp_conn.h"
#include "engine/common/pool/allocator.h"

namespace veyra::net {

constant::PacketConnPtr NewEnhancePacketConn(constant::PacketConnPtr pc) { return pc; }

constant::Task<Result<constant::WaitReadResult>> WaitReadFromByReadFrom(constant::PacketConn& pc) {
  // Shared so that the release callback can keep the buffer alive after this coroutine has ended.
  auto block = std::make_shared<pool::Bytes>(pool::Get(kPacketReadSize));
  std::byte* data = block->data();
  auto r = co_await pc.ReadFrom(std::span(data, kPacketReadSize));
  if (!r) {
    co_return Unexpected(r.error());
  }
  constant::WaitReadResult out;
  out.from = r->second;
  // An empty datagram still reports its sender, but carries no data and no release callback.
  if (r->first == 0) {
    co_return out;
  }
  out.data = std::span<const std::byte>(data, r->first);
  // The data span points into this block, so it must not be used after release has run.
  out.release = [block] { pool::Put(std::move(*block)); };
  co_return out;
}

// An awaitable mutex: a one-slot channel whose slot is the lock. A std::mutex cannot be held
// across the write's co_await.
struct ThreadSafePacketConn::Lock {
  explicit Lock(const Executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

// The base class is initialised first, so the executor is taken from up_; pc has been moved from
// by then.
ThreadSafePacketConn::ThreadSafePacketConn(constant::PacketConnPtr pc)
    : PacketConnWrapper(std::move(pc)), lock_(std::make_unique<Lock>(up_->GetExecutor())) {}
ThreadSafePacketConn::~ThreadSafePacketConn() = default;

constant::Task<Result<std::size_t>> ThreadSafePacketConn::WriteTo(std::span<const std::byte> data,
                                                                  const Addr& to) {
  // Sending fills the single slot and takes the lock; a second writer waits here until the slot is
  // emptied.
  auto [ec] = co_await lock_->ch.async_send(boost::system::error_code(),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(ErrCanceled());
  // Built only after the lock is held, so a cancelled wait frees nothing. Its destructor empties
  // the slot on each way out.
  struct Unlock {
    Lock& l;
    ~Unlock() {
      l.ch.try_receive([](boost::system::error_code) {});
    }
  } unlock{*lock_};
  // The co_await keeps this frame, and with it the lock, until the write has finished.
  co_return co_await up_->WriteTo(data, to);
}

constant::PacketConnPtr NewThreadSafePacketConn(constant::PacketConnPtr pc) {
  return std::make_unique<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

constant::PacketConnPtr NewRefPacketConn(constant::PacketConnPtr pc,
                                         std::shared_ptr<const void> ref) {
  return std::make_unique<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(ref));
}

BindPacketConn::BindPacketConn(constant::PacketConnPtr pc, Addr remote)
    : pc_(NewEnhancePacketConn(std::move(pc))), remote_(std::move(remote)) {}

Task<Result<std::size_t>> BindPacketConn::Read(std::span<std::byte> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Unexpected(r.error());
  co_return r->first;
}

Task<Result<std::size_t>> BindPacketConn::Write(std::span<const std::byte> data) {
  return pc_->WriteTo(data, remote_);
}

Addr BindPacketConn::LocalAddr() const {
  if (auto a = pc_->LocalAddr()) return a;
  static const Addr zero =
      constant::MakeUDPAddr(netip::AddrPort(netip::Addr::IPv4Unspecified(), 0));
  return zero;
}

constant::StreamPtr NewBindPacketConn(constant::PacketConnPtr pc, Addr remote) {
  return std::make_unique<BindPacketConn>(std::move(pc), std::move(remote));
}

}  // namespace veyra::net
