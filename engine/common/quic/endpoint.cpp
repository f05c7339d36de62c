#include "engine/common/quic/endpoint.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/common/crypto/kdf.h"
#include "engine/log/log.h"

namespace veyra::quic {

namespace {

constexpr std::size_t kLocalCidLen = 8;

Bytes Key(ByteView cid) { return Bytes(cid.begin(), cid.end()); }

// Retry tokens live this long, NEW_TOKEN tokens much longer.
constexpr std::int64_t kRetryTokenSeconds = 10;
constexpr std::int64_t kNewTokenSeconds = 24 * 3600;
constexpr std::uint8_t kRetryTokenKind = 0, kNewTokenKind = 1;
// Stateless resets sent per second at most.
constexpr int kResetsPerSecond = 100;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::array<std::uint8_t, 32> Mac(std::span<const std::uint8_t, 32> key, ByteView data) {
  const auto m = crypto::HMACSHA256(std::as_bytes(std::span(key)), std::as_bytes(data));
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), m.data(), 32);
  return out;
}

// Ends a background task; a failure is logged.
auto Logged(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::Errorln("[QUIC] endpoint %s task failed: %s", what, x.what());
    } catch (...) {
      log::Errorln("[QUIC] endpoint %s task failed", what);
    }
  };
}

Task<void> WaitOn(asio::steady_timer& t) {
  // One waiter at a time: a new expiry would cancel another's wait.
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The packet connection's connection context when it runs on one, else a strand over its
// executor.
constant::Executor ExecutorFor(constant::PacketConn& c, bool& single) {
  const constant::Executor ex = c.GetExecutor();
  single = false;
  if (!ex) return ex;
  const auto* ctx = &asio::query(ex, asio::execution::context);
  if (ctx != &runtime::Runtime::Default().IoContext())
    for (auto& one : runtime::ConnectionExecutors())
      if (&asio::query(one, asio::execution::context) == ctx) {
        single = true;
        return one;
      }
  return asio::make_strand(ex);
}

}  // namespace

std::shared_ptr<Endpoint> Endpoint::New(constant::PacketConnPtr conn, EndpointConfig cfg) {
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(conn), cfg));
}

Endpoint::Endpoint(constant::PacketConnPtr conn, EndpointConfig cfg)
    : conn_(std::move(conn)),
      batch_(net::UdpBatch::For(*conn_)),
      ex_(ExecutorFor(*conn_, single_)),
      timer_(ex_, asio::steady_timer::time_point::max()),
      deadline_(ex_),
      acceptSignal_(ex_),
      cfg_(cfg) {
  RAND_bytes(key_.data(), static_cast<int>(key_.size()));
}

std::array<std::uint8_t, 16> Endpoint::ResetToken(ByteView cid) const {
  Bytes in = {'r'};
  AppendBytes(in, cid);
  const auto m = Mac(key_, in);
  std::array<std::uint8_t, 16> t;
  std::memcpy(t.data(), m.data(), 16);
  return t;
}

// Tokens start with their kind. A Retry token: kind, expiry, the original DCID and a MAC over
// them and the client's address. A NEW_TOKEN token: kind, expiry, a random nonce (so tokens
// cannot be linked) and a MAC over them and the client's IP, since a later connection comes
// from another port.
Bytes Endpoint::RetryToken(const constant::Addr& from, ByteView odcid) const {
  Bytes t = {kRetryTokenKind};
  const std::uint64_t expiry = static_cast<std::uint64_t>(NowSeconds() + kRetryTokenSeconds);
  for (int i = 7; i >= 0; --i) t.push_back(static_cast<std::uint8_t>(expiry >> (8 * i)));
  t.push_back(static_cast<std::uint8_t>(odcid.size()));
  AppendBytes(t, odcid);
  const auto m = Mac(key_, TokenMacInput(t, from, true));
  t.insert(t.end(), m.begin(), m.begin() + 16);
  return t;
}

Bytes Endpoint::NewToken(const constant::Addr& to) const {
  Bytes t = {kNewTokenKind};
  const std::uint64_t expiry = static_cast<std::uint64_t>(NowSeconds() + kNewTokenSeconds);
  for (int i = 7; i >= 0; --i) t.push_back(static_cast<std::uint8_t>(expiry >> (8 * i)));
  std::uint8_t nonce[8];
  RAND_bytes(nonce, sizeof nonce);
  t.insert(t.end(), nonce, nonce + sizeof nonce);
  const auto m = Mac(key_, TokenMacInput(t, to, false));
  t.insert(t.end(), m.begin(), m.begin() + 16);
  return t;
}

Bytes Endpoint::TokenMacInput(ByteView body, const constant::Addr& peer, bool withPort) {
  Bytes in = {'t'};
  AppendBytes(in, body);
  std::string addr;
  if (peer) {
    const auto ap = peer->AddrPort();
    addr = !ap ? peer->String() : withPort ? ap->String() : ap->addr().String();
  }
  in.insert(in.end(), addr.begin(), addr.end());
  return in;
}

bool Endpoint::TokenMacValid(ByteView token, std::size_t bodyLen, const constant::Addr& from,
                             bool withPort) const {
  const auto m = Mac(key_, TokenMacInput(token.first(bodyLen), from, withPort));
  if (CRYPTO_memcmp(m.data(), token.data() + bodyLen, 16) != 0) return false;
  std::uint64_t expiry = 0;
  for (std::size_t i = 1; i < 9; ++i) expiry = expiry << 8 | token[i];
  return static_cast<std::int64_t>(expiry) >= NowSeconds();
}

std::optional<ConnectionId> Endpoint::CheckRetryToken(const constant::Addr& from,
                                                      ByteView token) const {
  if (token.size() < 1 + 8 + 1 + 16 || token[0] != kRetryTokenKind) return std::nullopt;
  const std::size_t odcidLen = token[9];
  if (odcidLen > kMaxConnectionIdLen || token.size() != 10 + odcidLen + 16) return std::nullopt;
  if (!TokenMacValid(token, 10 + odcidLen, from, true)) return std::nullopt;
  return ConnectionId(token.subspan(10, odcidLen));
}

bool Endpoint::CheckNewToken(const constant::Addr& from, ByteView token) const {
  if (token.size() != 1 + 8 + 8 + 16 || token[0] != kNewTokenKind) return false;
  return TokenMacValid(token, 17, from, false);
}

std::function<std::array<std::uint8_t, 16>(ByteView)> Endpoint::TokenMaker() const {
  return [self = std::weak_ptr<const Endpoint>(weak_from_this())](ByteView cid) {
    std::array<std::uint8_t, 16> t{};
    if (auto ep = self.lock()) t = ep->ResetToken(cid);
    return t;
  };
}

void Endpoint::SyncIds(const std::shared_ptr<Session>& s) {
  for (const auto& id : s->Conn().TakeNewLocalIds()) byCid_[Key(id.View())] = s;
  for (const auto& id : s->Conn().TakeRetiredLocalIds()) {
    auto it = byCid_.find(id.View());
    if (it != byCid_.end() && it->second == s) byCid_.erase(it);
  }
}

void Endpoint::SendRaw(Bytes d, constant::Addr to) {
  if (raw_.size() < 64) raw_.emplace_back(std::move(d), std::move(to));
}

void Endpoint::Forget(const std::shared_ptr<Session>& s) {
  OnStrand([self = shared_from_this(), s] {
    std::erase_if(self->byCid_, [&](const auto& kv) { return kv.second == s; });
    std::erase(self->sessions_, s);
  });
}

Endpoint::~Endpoint() = default;

void Endpoint::CapPathMtu(ConnectionConfig& cfg, const constant::Addr& peer) const {
  // Over an OS socket the search goes up to what the route toward the peer carries (loopback:
  // nearly 64 KiB), within what our reads take whole.
  if (batch_)
    if (const std::size_t route = batch_->RoutePayload(peer); route >= kMinInitialSize) {
      cfg.maxPathMtu = std::min(route, batch_->MaxReceive());
      return;
    }
  // Towards an IPv6 peer (or one whose family is unknown) datagrams carry 20 bytes fewer.
  const auto ap = constant::EndpointOf(peer);
  if (!ap || !ap->addr().Unmap().Is4()) cfg.maxPathMtu = std::min(cfg.maxPathMtu, kMaxIpv6PathMtu);
}

void Endpoint::Poke() {
  OnStrand([self = shared_from_this()] { self->DoPoke(); });
}

void Endpoint::DoPoke() {
  dirty_ = true;
  timer_.cancel();
  if (!started_) {
    started_ = true;
    auto self = shared_from_this();
    asio::co_spawn(ex_, self->ReadLoop(), Logged("read"));
    asio::co_spawn(ex_, self->Pump(), Logged("send"));
  }
}

Result<std::shared_ptr<Session>> Endpoint::Dial(constant::Addr to, ConnectionConfig cfg,
                                                const HandshakerFactory& tls) {
  cfg.isClient = true;
  if (!batch_) cfg.disablePathMtuDiscovery = true;  // a wrapped conn's datagrams are not the path's
  CapPathMtu(cfg, to);
  const auto scid = ConnectionId::Random(kLocalCidLen);
  const auto dcid = ConnectionId::Random(8);
  std::string origin;
  if (cfg.tokenStore) {
    origin = to ? to->String() : "";
    if (cfg.initialToken.empty())
      if (auto t = cfg.tokenStore->Pop(origin)) cfg.initialToken = std::move(*t);
  }
  const Bytes params = EncodeTransportParameters(LocalTransportParameters(cfg, scid, nullptr));
  auto conn = std::make_unique<Connection>(cfg, tls(true, params), scid, dcid, ConnectionId(),
                                           std::chrono::steady_clock::now());
  conn->SetResetTokenMaker(TokenMaker());
  if (auto r = conn->Start(); !r) return Unexpected(r.error());
  auto s = std::make_shared<Session>(shared_from_this(), std::move(conn), std::move(to));
  s->tokenStore_ = cfg.tokenStore;
  s->tokenOrigin_ = std::move(origin);
  OnStrand([self = shared_from_this(), s, key = Key(scid.View())] {
    self->byCid_[key] = s;
    self->sessions_.push_back(s);
    self->hadSession_ = true;
    self->DoPoke();
  });
  return s;
}

void Endpoint::Listen(ConnectionConfig cfg, HandshakerFactory tls) {
  cfg.isClient = false;
  if (!batch_) cfg.disablePathMtuDiscovery = true;
  OnStrand([self = shared_from_this(), cfg, tls = std::move(tls)]() mutable {
    self->serverCfg_ = cfg;
    self->serverTls_ = std::move(tls);
    self->DoPoke();
  });
}

Task<Result<std::shared_ptr<Session>>> Endpoint::Accept() { return Run(DoAccept()); }

Task<Result<std::shared_ptr<Session>>> Endpoint::DoAccept() {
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
  OnStrand([self = shared_from_this()] { self->BeginClose(); });
}

// Connections still open are told: one send pass for what is already queued (a FIN just
// written), then each closes with NO_ERROR and a second pass carries the CONNECTION_CLOSE, and
// only then does the socket close. Without it the peer learns of the end at its idle time-out.
void Endpoint::BeginClose() {
  if (closed_ || closing_ != 0) return;
  const bool open = std::any_of(sessions_.begin(), sessions_.end(),
                                [](const auto& s) { return !s->Conn().Closed(); });
  if (!started_ || !open) {
    DoClose();
    return;
  }
  closing_ = 1;
  DoPoke();
}

void Endpoint::CloseStep() {
  if (closing_ == 1) {
    closing_ = 2;
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : sessions_)
      if (!s->Conn().Closed()) s->Conn().Close(0, "", now);
    dirty_ = true;
    return;
  }
  DoClose();
}

void Endpoint::DoClose() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  timer_.cancel();
  deadline_.cancel();
  armed_ = {};
  acceptSignal_.cancel();
  for (auto& s : sessions_) s->Notify();
  for (auto& s : accepted_) s->Notify();
  // Sessions never handed out have no other owner, and each holds the endpoint.
  accepted_.clear();
  touched_.clear();
  sessions_.clear();
  byCid_.clear();
}

void Endpoint::OnDatagram(std::span<std::uint8_t> d, const constant::Addr& from) {
  auto h = ParseHeader(d, kLocalCidLen);
  if (!h) return;
  auto it = byCid_.find(h->dcid);
  if (it != byCid_.end()) {
    auto s = it->second;
    if (!std::exchange(s->notifyDue_, true)) touched_.push_back(s);
    s->OnDatagram(d, from);
    SyncIds(s);
    return;
  }
  // A reset names no connection ID of ours: its last bytes tell whose it is.
  if (h->type == PacketType::kOneRTT) {
    for (auto& s : sessions_) {
      if (s->Conn().IsStatelessReset(d)) {
        s->Conn().OnDatagram(d, std::chrono::steady_clock::now());
        s->Notify();
        return;
      }
    }
  }
  if (!serverCfg_) return;
  // A short header for a connection we do not know: a stateless reset, smaller than what came.
  if (h->type == PacketType::kOneRTT) {
    if (d.size() < 22) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - resetWindow_ >= std::chrono::seconds(1)) {
      resetWindow_ = now;
      resetsInWindow_ = 0;
    }
    if (++resetsInWindow_ > kResetsPerSecond) return;
    Bytes reset(std::min<std::size_t>(d.size() - 1, 64));
    RAND_bytes(reset.data(), static_cast<int>(reset.size()));
    reset[0] = static_cast<std::uint8_t>(0x40 | (reset[0] & 0x3f));
    const auto token = ResetToken(h->dcid);
    std::copy(token.begin(), token.end(), reset.end() - 16);
    SendRaw(std::move(reset), from);
    return;
  }
  // Only a full-sized datagram may start anything, so answers cannot amplify.
  if (d.size() < kMinInitialSize) return;
  if (h->type == PacketType::kUnsupportedVersion) {
    const std::uint32_t versions[] = {kVersion1};
    SendRaw(BuildVersionNegotiation(h->dcid, h->scid, versions), from);
    return;
  }
  if (h->type != PacketType::kInitial) return;
  if (closing_ != 0 || closed_) return;  // a closing endpoint takes no new connections
  ConnectionId odcid(h->dcid);
  std::optional<ConnectionId> retryScid;
  // A token from an earlier connection proves the address; one that does not check out counts
  // as none.
  const bool validToken = !h->token.empty() && h->token[0] == kNewTokenKind &&
                          CheckNewToken(from, h->token);
  if (cfg_.retry && !validToken) {
    if (h->token.empty() || h->token[0] != kRetryTokenKind) {
      const auto newScid = ConnectionId::Random(kLocalCidLen);
      SendRaw(BuildRetry(h->scid, newScid.View(), RetryToken(from, h->dcid), h->dcid), from);
      ++retries_;
      return;
    }
    auto original = CheckRetryToken(from, h->token);
    if (!original) return;
    odcid = *original;
    retryScid = ConnectionId(h->dcid);
  }
  // After a Retry the client already addresses the ID the Retry named.
  const auto scid = retryScid ? *retryScid : ConnectionId::Random(kLocalCidLen);
  const ConnectionId peerScid(h->scid), keysDcid(h->dcid);
  const auto resetToken = ResetToken(scid.View());
  ConnectionConfig cfg = *serverCfg_;
  CapPathMtu(cfg, from);
  const Bytes params = EncodeTransportParameters(LocalTransportParameters(
      cfg, scid, &odcid, retryScid ? &*retryScid : nullptr, &resetToken));
  auto conn = std::make_unique<Connection>(cfg, serverTls_(false, params), scid, keysDcid,
                                           peerScid, std::chrono::steady_clock::now());
  conn->SetResetTokenMaker(TokenMaker());
  if (validToken) conn->SetPeerAddressValidated();
  auto s = std::make_shared<Session>(shared_from_this(), std::move(conn), from);
  s->issueToken_ = true;
  byCid_[Key(scid.View())] = s;
  byCid_[Key(keysDcid.View())] = s;  // the client's first packets still use its own choice
  sessions_.push_back(s);
  hadSession_ = true;
  s->Conn().OnDatagram(d, std::chrono::steady_clock::now());
  SyncIds(s);
  accepted_.push_back(s);
  acceptSignal_.cancel();
}

void Endpoint::NotifyTouched() {
  for (auto& s : touched_)
    if (s->notifyDue_) s->Notify();
  touched_.clear();
}

Task<void> Endpoint::ReadLoop() {
  auto self = shared_from_this();
  if (batch_) {
    while (!closed_) {
      auto r = co_await batch_->Receive(
          [this](std::span<std::uint8_t> d, const constant::Addr& from) { OnDatagram(d, from); });
      NotifyTouched();
      if (!r) break;
      dirty_ = true;
      timer_.cancel();
    }
    co_return;
  }
  std::vector<std::uint8_t> buf;
  while (!closed_) {
    auto r = co_await conn_->WaitReadFrom();
    if (!r) break;
    buf.assign(reinterpret_cast<const std::uint8_t*>(r->data.data()),
               reinterpret_cast<const std::uint8_t*>(r->data.data()) + r->data.size());
    if (r->release) r->release();
    OnDatagram(buf, r->from);
    NotifyTouched();
    dirty_ = true;
    timer_.cancel();
  }
}

Task<void> Endpoint::Pump() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> out(kMaxDatagram);
  std::vector<std::uint8_t> batch(batch_ ? std::max(net::UdpBatch::kMaxBatchBytes, kMaxDatagram) : 0);
  while (!closed_) {
    dirty_ = false;
    while (!raw_.empty()) {
      auto [d, to] = std::move(raw_.front());
      raw_.pop_front();
      (void)co_await conn_->WriteTo(std::as_bytes(std::span(d)), to);
      if (closed_) co_return;
    }
    Instant next{};
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      auto s = sessions_[i];
      Connection& c = s->Conn();
      // The clock is read afresh: datagrams may have arrived while a write was pending.
      const Instant t = c.NextTimeout();
      if (t != Instant{} && t <= std::chrono::steady_clock::now()) {
        c.OnTimeout(std::chrono::steady_clock::now());
        s->CheckPath();
      }
      if (s->probeFrom_) {
        const auto to = std::exchange(s->probeFrom_, nullptr);
        const std::size_t n = c.NextProbeResponse(out, std::chrono::steady_clock::now());
        if (n > 0) (void)co_await conn_->WriteTo(std::as_bytes(std::span(out.data(), n)), to);
        if (closed_) co_return;
      }
      if (batch_) {
        co_await SendBatched(*s, batch);
        if (closed_) co_return;
      } else {
        for (;;) {
          const std::size_t n = c.NextDatagram(out, std::chrono::steady_clock::now());
          if (n == 0) break;
          const constant::Addr to = s->Peer();  // a datagram may move the peer meanwhile
          (void)co_await conn_->WriteTo(std::as_bytes(std::span(out.data(), n)), to);
          if (closed_) co_return;
        }
      }
      SyncIds(s);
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
    if (cfg_.closeWithLastConnection && hadSession_ && sessions_.empty()) {
      DoClose();
      co_return;
    }
    if (closing_ != 0) {
      CloseStep();
      if (closed_) co_return;
    }
    if (dirty_) continue;
    if (next != Instant{} && (armed_ == Instant{} || next < armed_)) ArmDeadline(next);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Endpoint::ArmDeadline(Instant at) {
  armed_ = at;
  deadline_.expires_at(at);  // a wait for a later time ends aborted
  deadline_.async_wait([w = weak_from_this(), at](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->closed_) return;
    if (self->armed_ == at) self->armed_ = {};
    self->dirty_ = true;
    self->timer_.cancel();
  });
}

// Runs of equal-sized datagrams (a shorter one may end a run) leave in one call each, up to
// kMaxBatchBytes; a datagram of that size or more leaves alone.
Task<void> Endpoint::SendBatched(Session& s, std::vector<std::uint8_t>& buf) {
  Connection& c = s.Conn();
  std::size_t used = 0, seg = 0, count = 0;
  constant::Addr to;
  for (;;) {
    // No room for another full one in this call: send what is there.
    if (used > 0 && used + c.PathMtu() > net::UdpBatch::kMaxBatchBytes) {
      (void)co_await batch_->Send(std::span(buf.data(), used), seg, to);
      if (closed_) co_return;
      used = count = seg = 0;
    }
    const std::size_t n =
        c.NextDatagram(std::span(buf.data() + used, buf.size() - used), std::chrono::steady_clock::now());
    if (n > 0 && count > 0 && n > seg) {
      // Longer than the run: the run goes first, then this one starts the next.
      (void)co_await batch_->Send(std::span(buf.data(), used), seg, to);
      if (closed_) co_return;
      std::memmove(buf.data(), buf.data() + used, n);
      used = count = seg = 0;
    }
    if (n > 0) {
      if (count == 0) {
        seg = n;
        to = s.Peer();  // a datagram may move the peer while a send waits
      }
      used += n;
      ++count;
    }
    if (used > 0 && (n == 0 || n < seg || count == net::UdpBatch::kMaxSegments)) {
      (void)co_await batch_->Send(std::span(buf.data(), used), seg, to);
      if (closed_) co_return;
      used = count = seg = 0;
    }
    if (n == 0) co_return;
  }
}

Task<Result<std::shared_ptr<Session>>> DialEarly(constant::PacketConnPtr conn, constant::Addr to,
                                                 ConnectionConfig cfg, HandshakerFactory tls) {
  EndpointConfig ecfg;
  ecfg.closeWithLastConnection = true;
  auto ep = Endpoint::New(std::move(conn), ecfg);
  auto s = ep->Dial(std::move(to), cfg, tls);
  if (!s) {
    ep->Close();
    co_return Unexpected(s.error());
  }
  co_return *s;
}

Task<Result<std::shared_ptr<Session>>> Dial(constant::PacketConnPtr conn, constant::Addr to,
                                            ConnectionConfig cfg, HandshakerFactory tls) {
  auto s = co_await DialEarly(std::move(conn), std::move(to), cfg, std::move(tls));
  if (!s) co_return s;
  auto hs = co_await (*s)->Handshake();
  if (!hs) {
    (*s)->GetEndpoint()->Close();
    co_return Unexpected(hs.error());
  }
  co_return *s;
}

std::shared_ptr<Endpoint> Listen(constant::PacketConnPtr conn, ConnectionConfig cfg,
                                 HandshakerFactory tls, EndpointConfig ecfg) {
  auto ep = Endpoint::New(std::move(conn), ecfg);
  ep->Listen(cfg, std::move(tls));
  return ep;
}

}  // namespace veyra::quic
