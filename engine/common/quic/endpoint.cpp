#include "engine/common/quic/endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veyra::quic {

namespace {

constexpr std::size_t kLocalCidLen = 8;
// A writer waits while this much of a stream is unacknowledged.
constexpr std::size_t kWriteBuffer = 1 << 20;

Bytes Key(ByteView cid) { return Bytes(cid.begin(), cid.end()); }

Task<void> WaitOn(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Session::Session(std::shared_ptr<Endpoint> ep, std::unique_ptr<Connection> c, constant::Addr peer)
    : ep_(std::move(ep)),
      conn_(std::move(c)),
      peer_(std::move(peer)),
      signal_(ep_->GetExecutor()) {}

Task<void> Session::Wait() { co_await WaitOn(signal_); }

Error Session::Ended() const {
  if (!conn_->CloseCause().IsNil()) return conn_->CloseCause();
  return Error::New("quic: connection closed");
}

Task<Result<void>> Session::Handshake() {
  while (!conn_->HandshakeComplete()) {
    if (conn_->Closed() || !conn_->CloseCause().IsNil()) co_return Unexpected(Ended());
    co_await Wait();
  }
  co_return Result<void>{};
}

Result<std::uint64_t> Session::OpenStream(bool bidi) {
  auto id = conn_->OpenStream(bidi);
  if (id) ep_->Poke();
  return id;
}

Task<Result<std::uint64_t>> Session::AcceptStream() {
  for (;;) {
    if (auto id = conn_->AcceptStream()) co_return *id;
    if (conn_->Closed() || !conn_->CloseCause().IsNil()) co_return Unexpected(Ended());
    co_await Wait();
  }
}

Task<Result<void>> Session::Write(std::uint64_t id, ByteView data, bool fin) {
  while (!data.empty() || fin) {
    if (conn_->Closed() || !conn_->CloseCause().IsNil()) co_return Unexpected(Ended());
    const std::size_t held = conn_->Unacknowledged(id);
    if (held >= kWriteBuffer) {
      co_await Wait();
      continue;
    }
    const std::size_t n = std::min(data.size(), kWriteBuffer - held);
    const bool last = n == data.size() && fin;
    if (auto r = conn_->Write(id, data.first(n), last); !r) co_return r;
    data = data.subspan(n);
    if (last) fin = false;
    ep_->Poke();
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> Session::Read(std::uint64_t id, std::span<std::uint8_t> out, bool& fin) {
  for (;;) {
    auto n = conn_->Read(id, out, fin);
    if (!n) co_return n;
    if (*n > 0 || fin) {
      ep_->Poke();  // window updates may be due
      co_return n;
    }
    if (conn_->Closed() || !conn_->CloseCause().IsNil()) co_return Unexpected(Ended());
    co_await Wait();
  }
}

void Session::Close(std::uint64_t code, std::string reason) {
  conn_->Close(code, std::move(reason), std::chrono::steady_clock::now());
  ep_->Poke();
}

std::shared_ptr<Endpoint> Endpoint::New(constant::PacketConnPtr conn) {
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(conn)));
}

Endpoint::Endpoint(constant::PacketConnPtr conn)
    : conn_(std::move(conn)), timer_(conn_->GetExecutor()), acceptSignal_(conn_->GetExecutor()) {}

Endpoint::~Endpoint() = default;

void Endpoint::Poke() {
  dirty_ = true;
  timer_.cancel();
  if (!started_) {
    started_ = true;
    auto self = shared_from_this();
    asio::co_spawn(
        GetExecutor(), [self]() -> Task<void> { co_await self->ReadLoop(); }, asio::detached);
    asio::co_spawn(
        GetExecutor(), [self]() -> Task<void> { co_await self->Pump(); }, asio::detached);
  }
}

Result<std::shared_ptr<Session>> Endpoint::Dial(constant::Addr to, ConnectionConfig cfg,
                                                const HandshakerFactory& tls) {
  cfg.isClient = true;
  const auto scid = ConnectionId::Random(kLocalCidLen);
  const auto dcid = ConnectionId::Random(8);
  const Bytes params = EncodeTransportParameters(LocalTransportParameters(cfg, scid, nullptr));
  auto conn = std::make_unique<Connection>(cfg, tls(true, params), scid, dcid, ConnectionId(),
                                           std::chrono::steady_clock::now());
  if (auto r = conn->Start(); !r) return Unexpected(r.error());
  auto s = std::make_shared<Session>(shared_from_this(), std::move(conn), std::move(to));
  byCid_[Key(scid.View())] = s;
  sessions_.push_back(s);
  Poke();
  return s;
}

void Endpoint::Listen(ConnectionConfig cfg, HandshakerFactory tls) {
  cfg.isClient = false;
  serverCfg_ = cfg;
  serverTls_ = std::move(tls);
  Poke();
}

Task<Result<std::shared_ptr<Session>>> Endpoint::Accept() {
  for (;;) {
    if (!accepted_.empty()) {
      auto s = std::move(accepted_.front());
      accepted_.pop_front();
      co_return s;
    }
    if (closed_) co_return Unexpected(Error::New("quic: endpoint closed"));
    co_await WaitOn(acceptSignal_);
  }
}

void Endpoint::Close() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  timer_.cancel();
  acceptSignal_.cancel();
  for (auto& s : sessions_) s->Notify();
  sessions_.clear();
  byCid_.clear();
}

void Endpoint::OnDatagram(std::span<std::uint8_t> d, const constant::Addr& from) {
  auto h = ParseHeader(d, kLocalCidLen);
  if (!h) return;
  auto it = byCid_.find(Key(h->dcid));
  if (it != byCid_.end()) {
    it->second->Conn().OnDatagram(d, std::chrono::steady_clock::now());
    it->second->Notify();
    return;
  }
  // A new client: only a full-sized Initial starts a connection.
  if (!serverCfg_ || h->type != PacketType::kInitial || d.size() < kMinInitialSize) return;
  const auto scid = ConnectionId::Random(kLocalCidLen);
  const ConnectionId odcid(h->dcid), peerScid(h->scid);
  const Bytes params =
      EncodeTransportParameters(LocalTransportParameters(*serverCfg_, scid, &odcid));
  auto conn = std::make_unique<Connection>(*serverCfg_, serverTls_(false, params), scid, odcid,
                                           peerScid, std::chrono::steady_clock::now());
  auto s = std::make_shared<Session>(shared_from_this(), std::move(conn), from);
  byCid_[Key(scid.View())] = s;
  byCid_[Key(odcid.View())] = s;  // the client's first packets still use its own choice
  sessions_.push_back(s);
  s->Conn().OnDatagram(d, std::chrono::steady_clock::now());
  accepted_.push_back(s);
  acceptSignal_.cancel();
}

Task<void> Endpoint::ReadLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf;
  while (!closed_) {
    auto r = co_await conn_->WaitReadFrom();
    if (!r) break;
    buf.assign(reinterpret_cast<const std::uint8_t*>(r->data.data()),
               reinterpret_cast<const std::uint8_t*>(r->data.data()) + r->data.size());
    if (r->release) r->release();
    OnDatagram(buf, r->from);
    dirty_ = true;
    timer_.cancel();
  }
}

Task<void> Endpoint::Pump() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> out(1500);
  while (!closed_) {
    dirty_ = false;
    const auto now = std::chrono::steady_clock::now();
    Instant next{};
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      auto s = sessions_[i];
      Connection& c = s->Conn();
      const Instant t = c.NextTimeout();
      if (t != Instant{} && t <= now) c.OnTimeout(now);
      for (;;) {
        const std::size_t n = c.NextDatagram(out, now);
        if (n == 0) break;
        (void)co_await conn_->WriteTo(std::as_bytes(std::span(out.data(), n)), s->Peer());
        if (closed_) co_return;
      }
      s->Notify();
      const Instant t2 = c.NextTimeout();
      if (t2 != Instant{} && (next == Instant{} || t2 < next)) next = t2;
    }
    // Ended connections leave the tables.
    std::erase_if(byCid_, [](const auto& kv) { return kv.second->Conn().Closed(); });
    std::erase_if(sessions_, [](const auto& s) {
      if (s->Conn().Closed()) s->Notify();
      return s->Conn().Closed();
    });
    if (dirty_) continue;
    timer_.expires_at(next == Instant{} ? asio::steady_timer::time_point::max() : next);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace veyra::quic
