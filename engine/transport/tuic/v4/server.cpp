#include "engine/transport/tuic/v4/server.h"

#include <openssl/crypto.h>

#include "engine/common/net/conns.h"
#include "engine/common/pool/buffer.h"

namespace veyra::transport::tuic::v4 {

namespace {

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

// The stream handed on after a Connect. Its writes wait until the handler's Response is out,
// so relayed bytes never overtake it; the handler keeps the state to write that Response.
class GatedStream final : public constant::Stream {
 public:
  struct State {
    explicit State(constant::StreamPtr s) : stream(std::move(s)), sig(stream->GetExecutor()) {}
    constant::StreamPtr stream;
    net::Signal sig;
    std::atomic<bool> open{false};
  };
  explicit GatedStream(std::shared_ptr<State> st) : st_(std::move(st)) {}

  constant::Executor GetExecutor() override { return st_->stream->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return st_->stream->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    while (!st_->open.load()) co_await st_->sig.Wait(constant::Deadline());
    co_return co_await st_->stream->Write(data);
  }
  Result<void> CloseWrite() override { return st_->stream->CloseWrite(); }
  void Close() override { st_->stream->Close(); }
  constant::Addr LocalAddr() const override { return st_->stream->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return st_->stream->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { st_->stream->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { st_->stream->SetWriteDeadline(t); }
  std::span<const std::byte> PeekCached() override { return st_->stream->PeekCached(); }
  void DiscardCached(std::size_t n) override { st_->stream->DiscardCached(n); }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace

ServerHandler::ServerHandler(std::shared_ptr<const ServerOption> option,
                             std::shared_ptr<ServerConnection> conn, std::string uuid)
    : opt_(std::move(option)), conn_(std::move(conn)), uuid_(std::move(uuid)) {}

void ServerHandler::Settle(bool ok, bool timeout) {
  std::vector<std::shared_ptr<net::Signal>> waiters;
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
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

void ServerHandler::HandleTimeout() { Settle(false, true); }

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
      // Every token is compared, in constant time, so the match's position does not show.
      int match = 0;
      for (const auto& t : opt_->Tokens) match |= CRYPTO_memcmp(t.data(), a->token.data(), 32) == 0;
      Settle(match != 0, false);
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
        it->second->store(true);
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
  auto p = ReadPacket(r);
  if (!p) co_return Unexpected(p.error());
  co_return co_await ParsePacket(std::move(*p), common::UdpRelayMode::kNative);
}

Task<Result<void>> ServerHandler::ParsePacket(Packet p, common::UdpRelayMode mode) {
  if (!co_await WaitAuth()) co_return Result<void>();
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(mu_);
    auto& slot = inputs_[p.assocId];
    if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
    flag = slot;
  }
  if (flag->load()) co_return Result<void>();
  PacketConnOption o;
  o.connId = p.assocId;
  o.transport = conn_;
  o.mode = mode;
  o.maxUdpRelayPacketSize = opt_->MaxUdpRelayPacketSize;
  o.writeClosed = flag;
  auto pc = std::make_unique<PacketConn>(std::move(o));
  const socks5::Addr dst = p.addr.SocksAddr();
  auto from = net::NewCustomAddr("tuic", "tuic-" + uuid_ + "-" + std::to_string(p.assocId),
                                 conn_->RemoteAddr());
  auto pkt = std::make_unique<ServerUDPPacket>(std::move(pc), std::move(p), std::move(from),
                                               conn_->LocalAddr());
  co_return co_await opt_->HandleUdpFn(dst, std::move(pkt), std::string());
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
  auto st = std::make_shared<GatedStream::State>(std::move(s));
  auto handed = co_await opt_->HandleTcpFn(std::make_unique<GatedStream>(st), c->addr.SocksAddr(),
                                           std::string());
  auto b = pool::GetBuffer();
  NewResponse(bool(handed)).WriteTo(*b);
  auto w = co_await st->stream->Write(b->Bytes());
  pool::PutBuffer(std::move(b));
  st->open = true;
  st->sig.Notify();
  if (!handed || !w) st->stream->Close();
  if (!handed) co_return Unexpected(handed.error());
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>();
}

}  // namespace veyra::transport::tuic::v4
