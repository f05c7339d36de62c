// BasicServerHandler's definitions; included by the server.cpp of each version, which
// instantiates it for its codec.
#pragma once

#include "engine/common/net/conns.h"
#include "engine/transport/tuic/v5/basic_server.h"

namespace veyra::transport::tuic::v5 {

namespace server_detail {

// One complete packet handed on; replies go through a write-only association connection.
template <class PacketConn, class Packet>
class ServerUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // `from` becomes LocalAddr() and `in` becomes InAddr(); replies go out through `pc`, which this
  // packet owns.
  ServerUDPPacket(std::unique_ptr<PacketConn> pc, Packet p, constant::Addr from,
                  constant::Addr in)
      : pc_(std::move(pc)), p_(std::move(p)), from_(std::move(from)), in_(std::move(in)) {}
  // The span views p_ and is valid only until Drop() or the packet's destruction.
  std::span<const std::byte> Data() const override { return p_.data; }
  // Empties the payload only; the reply connection stays, so WriteBack still works afterwards.
  void Drop() override { p_.data = {}; }
  constant::Addr LocalAddr() const override { return from_; }
  Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                      const constant::Addr& from) override {
    return pc_->WriteTo(b, from);
  }
  constant::Addr InAddr() const override { return in_; }

 private:
  std::unique_ptr<PacketConn> pc_;
  Packet p_;
  constant::Addr from_, in_;
};

}  // namespace server_detail

template <class Codec>
std::string BasicServerHandler<Codec>::AuthUser() const {
  // authUser_ is a string written by Settle on another task, so it is copied out under the lock.
  // It is empty until a login succeeds.
  std::lock_guard lock(mu_);
  return authUser_;
}

// Records the outcome of authentication once. The first call wins: a time-out that fires after a
// successful login returns at settled_ and does not close the connection.
template <class Codec>
void BasicServerHandler<Codec>::Settle(bool ok, bool timeout, std::string user) {
  std::vector<std::shared_ptr<net::Signal>> waiters;
  {
    // The outcome and the waiter list change under one lock, so a task in WaitAuth either sees
    // settled_ or is in the list swapped out here. Splitting this would lose wake-ups.
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    authUser_ = std::move(user);
    authOk_ = ok;
    waiters.swap(waiters_);
  }
  // Closing and waking happen after mu_ is released, because each woken task takes it again.
  if (!ok) {
    if (timeout)
      conn_->CloseWithError(kCodeAuthenticationTimeout, "AuthenticationTimeout");
    else
      conn_->CloseWithError(kCodeAuthenticationFailed, "AuthenticationFailed");
  }
  for (auto& w : waiters) w->Notify();
}

template <class Codec>
void BasicServerHandler<Codec>::HandleTimeout() {
  Settle(false, true, {});
}

// True once the login succeeded; false when it failed or too many tasks already wait. Callers drop
// their packet or stream on false.
template <class Codec>
Task<bool> BasicServerHandler<Codec>::WaitAuth() {
  // Settled: the common case, without a task parked.
  if (authOk_.load()) co_return true;
  // Keeps the handler alive while this coroutine is suspended.
  auto self = this->shared_from_this();
  auto sig = std::make_shared<net::Signal>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // Settle may have run since the unlocked check above; parking now would wait for a
    // notification that has already gone out.
    if (settled_) co_return authOk_.load();
    if (waiters_.size() >= kMaxParkedBeforeAuth) co_return false;
    waiters_.push_back(sig);
  }
  for (;;) {
    co_await sig->Wait(constant::Deadline());
    // Scoped to the loop body, so the lock is not held across the next wait.
    std::lock_guard lock(mu_);
    if (settled_) co_return authOk_.load();
  }
}

template <class Codec>
Task<Result<void>> BasicServerHandler<Codec>::HandleUniStream(std::vector<std::byte> data) {
  typename Codec::Reader r(data);
  auto h = ReadCommandHead(r);
  if (!h) co_return Unexpected(h.error());
  switch (h->type) {
    case kAuthenticate: {
      // Two levels of result: an error leaves the outcome open, while a value without a user is a
      // refused login and settles as failed.
      auto user = co_await Codec::Authenticate(*opt_, *conn_, *h, r);
      if (!user) co_return Unexpected(user.error());
      const bool ok = user->has_value();
      Settle(ok, false, ok ? std::move(**user) : std::string());
      co_return Result<void>();
    }
    case kPacket: {
      auto p = Codec::ReadPacket(*h, r);
      if (!p) co_return Unexpected(p.error());
      co_return co_await ParsePacket(std::move(*p), common::UdpRelayMode::kQuic);
    }
    case kDissociate: {
      auto d = Codec::ReadDissociate(*h, r);
      if (!d) co_return Unexpected(d.error());
      // The flag is shared with the reply connections of packets already handed on, so they learn
      // of the close. Erasing the entry lets a later packet with the same id start a fresh Input.
      std::lock_guard lock(mu_);
      if (auto it = inputs_.find(d->assocId); it != inputs_.end()) {
        it->second->writeClosed->store(true);
        inputs_.erase(it);
      }
      co_return Result<void>();
    }
    default:
      co_return Result<void>();
  }
}

template <class Codec>
Task<Result<void>> BasicServerHandler<Codec>::HandleMessage(std::vector<std::byte> datagram) {
  typename Codec::Reader r(datagram);
  auto h = ReadCommandHead(r);
  if (!h) co_return Unexpected(h.error());
  if (h->type != kPacket) co_return Codec::NonPacketMessage(h->type);
  auto p = Codec::ReadPacket(*h, r);
  if (!p) co_return Unexpected(p.error());
  // The mode follows how the packet arrived, so replies take the same path.
  co_return co_await ParsePacket(std::move(*p), common::UdpRelayMode::kNative);
}

template <class Codec>
Task<Result<void>> BasicServerHandler<Codec>::ParsePacket(Packet p, common::UdpRelayMode mode) {
  if (!co_await WaitAuth()) co_return Result<void>();
  std::shared_ptr<Input> in;
  {
    // The shared_ptr is copied under the lock, so a Dissociate that erases the entry cannot free
    // the Input in use below.
    std::lock_guard lock(mu_);
    auto& slot = inputs_[p.assocId];
    if (!slot) slot = std::make_shared<Input>(connState_);
    in = slot;
  }
  if (in->writeClosed->load()) co_return Result<void>();
  // Read before `p` is moved into Feed.
  const auto assoc = p.assocId;
  auto whole = in->reassembly.Feed(std::move(p));
  // Fragments are still missing, or the packet was discarded; neither is an error.
  if (!whole) co_return Result<void>();
  typename Codec::PacketConnOption o;
  o.connId = assoc;
  o.transport = conn_;
  o.mode = mode;
  o.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
  o.writeClosed = in->writeClosed;
  auto pc = std::make_unique<typename Codec::PacketConn>(std::move(o));
  const socks5::Addr dst = whole->addr.SocksAddr();
  // Names the source by connection and association: association 7 gives "tuic-", uuid_, then "-7".
  auto from = net::NewCustomAddr("tuic", "tuic-" + uuid_ + "-" + std::to_string(assoc),
                                 conn_->RemoteAddr());
  using UDPPacket = server_detail::ServerUDPPacket<typename Codec::PacketConn, Packet>;
  auto pkt = std::make_unique<UDPPacket>(std::move(pc), std::move(*whole), std::move(from),
                                         conn_->LocalAddr());
  co_return co_await opt_->HandleUdpFn(dst, std::move(pkt), AuthUser());
}

template <class Codec>
Task<Result<void>> BasicServerHandler<Codec>::HandleStream(constant::StreamPtr s) {
  // The Connect is read before waiting for the login. Until HandOn takes the stream, each early
  // return has to close it.
  auto c = co_await Codec::ReadConnectStream(*s);
  if (!c) {
    s->Close();
    co_return Unexpected(c.error());
  }
  if (!co_await WaitAuth()) {
    s->Close();
    co_return Result<void>();
  }
  co_return co_await Codec::HandOn(*opt_, std::move(s), c->addr.SocksAddr(), AuthUser());
}

}  // namespace veyra::transport::tuic::v5
