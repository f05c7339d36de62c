#include "engine/transport/tuic/v5/server.h"

#include <cstring>

#include "engine/common/net/conns.h"
#include "engine/common/utils/uuid.h"

namespace veyra::transport::tuic::v5 {

namespace {

// One complete packet handed on; replies go through a write-only association connection.
class ServerUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerUDPPacket(std::unique_ptr<PacketConn> pc, Packet p, constant::Addr from,
                  constant::Addr in)
      : pc_(std::move(pc)), p_(std::move(p)), from_(std::move(from)), in_(std::move(in)) {}
  std::span<const std::byte> Data() const override { return p_.data; }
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

}  // namespace

Task<Result<std::array<std::byte, 32>>> ConnectionToken(ServerConnection& c,
                                                       std::array<std::byte, 16> uuid,
                                                       std::string password) {
  const auto* pw = reinterpret_cast<const std::byte*>(password.data());
  auto out = co_await c.Export(uuid, {pw, password.size()}, 32);
  co_return GenToken([&](auto, auto, std::size_t) { return out; }, uuid, password);
}

ServerHandler::ServerHandler(std::shared_ptr<const ServerOption> option,
                             std::shared_ptr<ServerConnection> conn, std::string uuid)
    : opt_(std::move(option)),
      conn_(std::move(conn)),
      uuid_(std::move(uuid)) {}

std::string ServerHandler::AuthUser() const {
  std::lock_guard lock(mu_);
  return authUser_;
}

void ServerHandler::Settle(bool ok, bool timeout, std::string user) {
  std::vector<std::shared_ptr<net::Signal>> waiters;
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    authUser_ = std::move(user);
    authOk_ = ok;
    waiters.swap(waiters_);
  }
  if (!ok) {
    if (timeout)
      conn_->CloseWithError(kCodeAuthenticationTimeout, "AuthenticationTimeout");
    else
      conn_->CloseWithError(kCodeAuthenticationFailed, "AuthenticationFailed");
  }
  for (auto& w : waiters) w->Notify();
}

void ServerHandler::HandleTimeout() { Settle(false, true, utils::UUID().String()); }

Task<bool> ServerHandler::WaitAuth() {
  auto self = shared_from_this();
  auto sig = std::make_shared<net::Signal>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (settled_) co_return authOk_.load();
    if (waiters_.size() >= kMaxParkedBeforeAuth) co_return false;
    waiters_.push_back(sig);
  }
  for (;;) {
    co_await sig->Wait(constant::Deadline());
    std::lock_guard lock(mu_);
    if (settled_) co_return authOk_.load();
  }
}

Task<Result<void>> ServerHandler::HandleUniStream(std::vector<std::byte> data) {
  Reader r(data);
  auto h = ReadCommandHead(r);
  if (!h) co_return Unexpected(h.error());
  switch (h->type) {
    case kAuthenticate: {
      auto a = ReadAuthenticateWithHead(*h, r);
      if (!a) co_return Unexpected(a.error());
      const std::string user = utils::UUID([&] {
                                 std::array<std::uint8_t, 16> b;
                                 std::memcpy(b.data(), a->uuid.data(), 16);
                                 return b;
                               }())
                                   .String();
      auto it = opt_->Users.find(a->uuid);
      if (it == opt_->Users.end()) {
        Settle(false, false, utils::UUID().String());
        co_return Result<void>();
      }
      auto token = co_await ConnectionToken(*conn_, a->uuid, it->second);
      if (!token) co_return Unexpected(token.error());
      const bool ok = TokenEqual(*token, a->token);
      Settle(ok, false, ok ? user : utils::UUID().String());
      co_return Result<void>();
    }
    case kPacket: {
      auto p = ReadPacketWithHead(*h, r);
      if (!p) co_return Unexpected(p.error());
      co_return co_await ParsePacket(std::move(*p), common::UdpRelayMode::kQuic);
    }
    case kDissociate: {
      auto d = ReadDissociateWithHead(*h, r);
      if (!d) co_return Unexpected(d.error());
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

Task<Result<void>> ServerHandler::HandleMessage(std::vector<std::byte> datagram) {
  Reader r(datagram);
  auto h = ReadCommandHead(r);
  if (!h) co_return Unexpected(h.error());
  if (h->type != kPacket) co_return Result<void>();
  auto p = ReadPacketWithHead(*h, r);
  if (!p) co_return Unexpected(p.error());
  co_return co_await ParsePacket(std::move(*p), common::UdpRelayMode::kNative);
}

Task<Result<void>> ServerHandler::ParsePacket(Packet p, common::UdpRelayMode mode) {
  if (!co_await WaitAuth()) co_return Result<void>();
  std::shared_ptr<Input> in;
  {
    std::lock_guard lock(mu_);
    auto& slot = inputs_[p.assocId];
    if (!slot) {
      slot = std::make_shared<Input>();
      slot->defrag = std::make_unique<DeFragger>(Clock{}, budget_);
    }
    in = slot;
  }
  if (in->writeClosed->load()) co_return Result<void>();
  const std::uint16_t assoc = p.assocId;
  auto whole = in->defrag->Feed(std::move(p));
  if (!whole) co_return Result<void>();
  PacketConnOption o;
  o.connId = assoc;
  o.transport = conn_;
  o.mode = mode;
  o.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
  o.writeClosed = in->writeClosed;
  auto pc = std::make_unique<PacketConn>(std::move(o));
  const socks5::Addr dst = whole->addr.SocksAddr();
  auto from = net::NewCustomAddr("tuic", "tuic-" + uuid_ + "-" + std::to_string(assoc),
                                 conn_->RemoteAddr());
  auto pkt = std::make_unique<ServerUDPPacket>(std::move(pc), std::move(*whole), std::move(from),
                                               conn_->LocalAddr());
  co_return co_await opt_->HandleUdpFn(dst, std::move(pkt), AuthUser());
}

Task<Result<void>> ServerHandler::HandleStream(constant::StreamPtr s) {
  auto c = co_await ReadConnectStream(*s);
  if (!c) {
    s->Close();
    co_return Unexpected(c.error());
  }
  if (!co_await WaitAuth()) {
    s->Close();
    co_return Result<void>();
  }
  co_return co_await opt_->HandleTcpFn(std::move(s), c->addr.SocksAddr(), AuthUser());
}

}  // namespace veyra::transport::tuic::v5
