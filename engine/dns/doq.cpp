/*
 * Sends DNS queries over QUIC, one stream per query, on a connection that concurrent callers
 * share. A query gets or opens that connection, moves to the connection's strand, opens a stream,
 * writes a length-prefixed message and reads one back. When the peer's stream limit is reached,
 * callers line up in a credit queue until their context ends. A failed exchange drops the
 * connection, and some failures on a connection that existed beforehand are retried on a new one.
 * connMu_ guards the current connection and the signal of whoever is opening the next; dialling
 * happens outside that lock.
 */
#include "engine/dns/doq.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/quic/errors.h"
#include "engine/component/ca/ca.h"
#include "engine/component/quictls/tls.h"
#include "engine/log/log.h"

namespace veyra::dns {

using dnsmsg::Msg;

namespace {

constexpr int kMaxRetries = 2;

bool isStreamLimit(const Error& e) {
  const quic::QuicError* q = quic::QuicOf(e);
  return q && q->kind == quic::QuicError::Kind::kStreamLimit;
}

}  // namespace

QuicConfig NewQuicConfig() {
  QuicConfig c;
  c.Tokens = quic::NewLruTokenStore(1, 10);
  return c;
}

// Picks the errors that say the connection is gone rather than that the query is bad, so that a
// new connection may succeed. An application or transport close counts only with code 0: a peer
// closing with 0 is retried, one closing with 1 is not. An error that holds no QUIC error is never
// retried.
bool isQUICRetryError(const Error& err) {
  const quic::QuicError* q = quic::QuicOf(err);
  if (!q) return false;
  using K = quic::QuicError::Kind;
  switch (q->kind) {
    case K::kApplication:
    case K::kTransport:
      return q->code == 0;
    case K::kIdleTimeout:
    case K::kStatelessReset:
    case K::kZeroRTTRejected:
      return true;
    default:
      return false;
  }
}

bool isZeroRTTRejected(const Error& err) {
  const quic::QuicError* q = quic::QuicOf(err);
  return q && q->kind == quic::QuicError::Kind::kZeroRTTRejected;
}

// Leaving the line hands the turn on only if this place was at its head. With A, B and C queued, B
// leaving wakes nobody; A leaving then sets C's signal. This runs on every exit path of the
// holder, so a caller that fails or gives up cannot block those behind it. The queue must outlive
// its places, which keep a plain pointer to it.
CreditQueue::Place::~Place() {
  std::shared_ptr<singleflight::Signal> next;
  {
    std::lock_guard lock(q_->mu_);
    auto& line = q_->line_;
    const bool first = !line.empty() && line.front() == turn_;
    std::erase(line, turn_);
    if (first && !line.empty()) next = line.front();
  }
  // Set outside the lock, so a waiter that resumes at once can take mu_ itself.
  if (next) next->Set();
}

bool CreditQueue::Empty() {
  std::lock_guard lock(mu_);
  return line_.empty();
}

std::unique_ptr<CreditQueue::Place> CreditQueue::Join() {
  auto p = std::make_unique<Place>();
  p->q_ = this;
  p->turn_ = std::make_shared<singleflight::Signal>();
  std::lock_guard lock(mu_);
  line_.push_back(p->turn_);
  // With nobody ahead there is no one to pass on the turn, so the first in line gets it here.
  if (line_.size() == 1) p->turn_->Set();
  return p;
}

// Returns true only if the turn came and the context is still live. If both happened, the answer
// is false and the caller's Place passes the turn on when destroyed.
Task<bool> CreditQueue::WaitTurn(const context::Context& ctx, const Place& p) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!p.turn_->IsSet()) {
    auto race = p.turn_->AsyncWait() || ctx.Wait();
    co_await std::move(race);
  }
  co_return p.turn_->IsSet() && !ctx.Done();
}

Task<Result<quic::StreamConnPtr>> openStreamWithin(const context::Context& ctx,
                                                  std::shared_ptr<quic::Session> conn,
                                                  CreditQueue& queue) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The quick attempt is made only while nobody is queued; otherwise a newcomer could take the
  // credit that the head of the line is waiting for. Errors other than the stream limit go
  // straight back, as waiting would not cure them.
  if (queue.Empty()) {
    auto s = co_await conn->TryOpenStream();
    if (s || !isStreamLimit(s.error())) co_return s;
  }
  // At the peer's stream limit: wait in line, then for credit, until the context's deadline or
  // end.
  const auto place = queue.Join();
  const bool turn = co_await queue.WaitTurn(ctx, *place);
  if (!turn) co_return Unexpected(ctx.Err());
  const constant::Deadline dl = ctx.Deadline().value_or(constant::Deadline{});
  auto race = conn->OpenStream(dl) || ctx.Wait();
  auto r = co_await std::move(race);
  if (r.index() == 1 || ctx.Done()) co_return Unexpected(ctx.Err());
  // The wait's time-out is the context's deadline, whose own timer may not have run yet.
  auto& o = std::get<0>(r);
  if (!o && o.error().Is(ErrTimeout())) co_return Unexpected(ErrDeadlineExceeded());
  co_return std::move(o);
}

Task<Result<std::shared_ptr<quic::Session>>> dialQUIC(const context::Context& ctx,
                                                      const Dialer& dialer, std::string address,
                                                      const QuicTLS& tls, const QuicConfig& cfg,
                                                      bool early) {
  // The address must already be a literal IP and port; a host name is refused here, which is why
  // openConnection resolves it first.
  auto ap = netip::AddrPort::Parse(address);
  if (!ap) co_return Unexpected(Errorf("address %s: not an IP and port", address));
  auto pc = co_await dialer.ListenPacket(ctx, "udp", address);
  if (!pc) co_return Unexpected(pc.error());
  auto roots = component::ca::GetTLSConfig();
  // The packet connection still belongs to this function here, so it is closed by hand; DialEarly
  // takes it over further down.
  if (!roots) {
    (*pc)->Close();
    co_return Unexpected(roots.error());
  }
  component::quictls::ClientTlsConfig tc;
  tc.alpn = tls.alpn;
  tc.verify.roots = *roots;
  tc.verify.serverName = tls.serverName;
  tc.verify.insecureSkipVerify = tls.skipVerify;
  tc.sessions = tls.sessions;
  tc.earlyData = tls.earlyData;
  quic::ConnectionConfig qc;
  qc.keepAlive = cfg.KeepAlivePeriod;
  qc.handshakeTimeout = cfg.HandshakeTimeout;
  qc.tokenStore = cfg.Tokens;
  auto s = co_await quic::DialEarly(std::move(*pc), constant::MakeUDPAddr(*ap), qc,
                                    component::quictls::ClientTls(std::move(tc)));
  if (!s) co_return Unexpected(s.error());
  // An early caller gets the session before its handshake is complete; otherwise the wait below
  // settles whether it is usable.
  if (early) co_return s;
  std::shared_ptr<quic::Session> session = *s;
  // The handshake waits at most for its time-out; an ended context closes it sooner.
  auto reg = ctx.OnDone([session] { session->Close(0, ""); });
  auto hs = co_await session->Handshake();
  if (!hs) {
    session->GetEndpoint()->Close();
    if (ctx.Done()) co_return Unexpected(ctx.Err());
    co_return Unexpected(hs.error());
  }
  co_return session;
}

// Reads until the two-byte length prefix is satisfied, the buffer is full or a read fails. A
// prefix of 0x01 0x2C means 300, so reading stops at 302 bytes. A read error counts only if
// nothing arrived; after a partial read, unpacking decides whether the bytes form a message.
Task<Result<Msg>> readMsg(constant::Stream& s, std::span<std::byte> buf, const std::string& addr) {
  std::size_t n = 0;
  std::size_t need = kDoQBufferSize;  // until the length bytes say otherwise
  Error readErr;
  while (n < need && n < buf.size()) {
    auto r = co_await s.Read(buf.subspan(n));
    if (!r) {
      readErr = r.error();
      break;
    }
    n += *r;
    if (n >= 2)
      need = 2 + ((std::to_integer<std::size_t>(buf[0]) << 8) |
                  std::to_integer<std::size_t>(buf[1]));
  }
  if (n == 0) co_return Unexpected(Errorf("reading response from %s: %w", addr, readErr));
  // With a single byte received, skip is 1 and the unpacker gets an empty span instead of a length
  // that wraps below zero.
  const std::size_t skip = std::min<std::size_t>(n, 2);
  auto m = Msg::Unpack(
      std::span(reinterpret_cast<const std::uint8_t*>(buf.data()) + skip, n - skip));
  if (!m) co_return Unexpected(Errorf("unpacking response from %s: %w", addr, m.error()));
  co_return m;
}

// dnsOverQUIC

dnsOverQUIC::dnsOverQUIC(std::string addr, DialerPtr dialer)
    : quicConfig_(NewQuicConfig()),
      addr_(std::move(addr)),
      dialer_(std::move(dialer)),
      sessions_(std::make_shared<component::tls::SessionCache>()) {
  // If the address does not split, host_ stays unset; openConnection splits it again and returns
  // the error before any handshake.
  if (auto hp = netip::SplitHostPort(addr_)) host_ = hp->first;
}

dnsOverQUIC::~dnsOverQUIC() { (void)Close(); }

// Takes the connection out under the lock and closes it after unlocking. With conn_ now empty, a
// later query opens a new connection.
Result<void> dnsOverQUIC::Close() {
  std::shared_ptr<quic::Session> c;
  {
    std::lock_guard lock(connMu_);
    c = std::move(conn_);
  }
  if (c) c->Close(0, "");
  return {};
}

std::shared_ptr<quic::Session> dnsOverQUIC::CurrentConn() {
  std::lock_guard lock(connMu_);
  return conn_;
}

quic::TokenStorePtr dnsOverQUIC::CurrentTokenStore() { return getQUICConfig().Tokens; }

void dnsOverQUIC::SetHandshakeTimeout(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(quicConfigGuard_);
  quicConfig_.HandshakeTimeout = d;
}

// Returns a copy, so a dial in progress keeps its settings and token store even if resetQUICConfig
// swaps the store meanwhile.
QuicConfig dnsOverQUIC::getQUICConfig() {
  std::lock_guard lock(quicConfigGuard_);
  return quicConfig_;
}

void dnsOverQUIC::resetQUICConfig() {
  std::lock_guard lock(quicConfigGuard_);
  QuicConfig c = quicConfig_;
  c.Tokens = quic::NewLruTokenStore(1, 10);
  quicConfig_ = std::move(c);
}

// Reused buffers still hold old bytes; readMsg parses only the part it has just filled.
std::unique_ptr<std::byte[]> dnsOverQUIC::takeBuffer() {
  std::lock_guard lock(bytesPoolGuard_);
  if (bytesPool_.empty()) return std::make_unique<std::byte[]>(kDoQBufferSize);
  auto b = std::move(bytesPool_.back());
  bytesPool_.pop_back();
  return b;
}

void dnsOverQUIC::putBuffer(std::unique_ptr<std::byte[]> b) {
  std::lock_guard lock(bytesPoolGuard_);
  bytesPool_.push_back(std::move(b));
}

void dnsOverQUIC::closeConnWithError(Error err) {
  std::shared_ptr<quic::Session> c;
  {
    std::lock_guard lock(connMu_);
    c = std::move(conn_);
  }
  if (!c) return;
  // Rejected early data also discards the stored tokens, so the next dial starts with an empty
  // store; the handshake timeout is kept.
  if (isZeroRTTRejected(err)) resetQUICConfig();
  c->Close(err.IsNil() ? 0 : 1, "");
}

Task<Result<Msg>> dnsOverQUIC::ExchangeContext(context::Context ctx, Msg m) {
  auto self = shared_from_this();
  // DNS over QUIC requires message ID 0 on the wire, since the stream itself pairs query and
  // answer. The caller's ID is put back on the reply.
  const std::uint16_t id = m.Id();
  m.SetId(0);
  // Noted before the exchange: a retry makes sense only if a connection existed that may have gone
  // stale. If this query had to dial for itself, its failure is final.
  bool hasConnection = false;
  {
    std::lock_guard lock(connMu_);
    hasConnection = conn_ != nullptr;
  }
  auto r = co_await exchangeQUIC(ctx, m);
  // At most three attempts in all. Each retry first clears conn_, so getConnection cannot hand
  // back the connection that just failed.
  for (int retries = 0; hasConnection && !r && isQUICRetryError(r.error()) && retries < kMaxRetries;
       ++retries) {
    log::Debugln("re-creating the QUIC connection and retrying due to %v", r.error());
    closeConnWithError(r.error());
    r = co_await exchangeQUIC(ctx, m);
  }
  if (!r) {
    closeConnWithError(r.error());
    co_return Unexpected(r.error());
  }
  r->SetId(id);
  co_return r;
}

Task<Result<Msg>> dnsOverQUIC::exchangeQUIC(const context::Context& ctx, const Msg& m) {
  auto conn = co_await getConnection(ctx, true);
  if (!conn) co_return Unexpected(conn.error());
  auto wire = m.Pack();
  if (!wire) co_return Unexpected(Errorf("failed to pack DNS message for DoQ: %w", wire.error()));
  // The length goes first in big-endian order: a 300-byte message becomes 0x01 0x2C plus the
  // message, 302 bytes in all.
  std::vector<std::byte> out(2 + wire->size());
  out[0] = std::byte(wire->size() >> 8);
  out[1] = std::byte(wire->size() & 0xff);
  std::memcpy(out.data() + 2, wire->data(), wire->size());
  // The stream's calls run on the connection's strand: one hop there and back per query
  // instead of one per call.
  const constant::Executor ex = (*conn)->GetExecutor();
  auto self = shared_from_this();
  context::Context c = ctx;
  co_return co_await boost::asio::co_spawn(
      ex, exchangeOnStream(std::move(self), std::move(c), std::move(*conn), std::move(out)),
      boost::asio::use_awaitable);
}

Task<Result<Msg>> dnsOverQUIC::exchangeOnStream(std::shared_ptr<dnsOverQUIC> self,
                                                context::Context ctx,
                                                std::shared_ptr<quic::Session> conn,
                                                std::vector<std::byte> out) {
  auto stream = co_await self->openStream(ctx, std::move(conn));
  if (!stream) co_return Unexpected(stream.error());
  quic::StreamConn& s = **stream;
  // The caller's end ends the stream's pending calls; their error is then the context's.
  auto reg = ctx.OnDone([&s] { s.Close(); });
  auto w = co_await s.Write(out);
  if (!w) {
    if (ctx.Done()) co_return Unexpected(ctx.Err());
    co_return Unexpected(Errorf("failed to write to a QUIC stream: %w", w.error()));
  }
  (void)s.CloseWrite();
  auto buf = self->takeBuffer();
  auto a = co_await readMsg(s, std::span(buf.get(), kDoQBufferSize), self->addr_);
  self->putBuffer(std::move(buf));
  // The context's error replaces a read failure only; an answer that was read in full is returned
  // even if the context has just ended.
  if (!a && ctx.Done()) co_return Unexpected(ctx.Err());
  co_return a;
}

// Lets one caller dial while the others wait on its signal and then look again. If that dial
// failed, the waiters find no usable connection and one of them becomes the next opener.
Task<Result<std::shared_ptr<quic::Session>>> dnsOverQUIC::getConnection(
    const context::Context& ctx, bool useCached) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Holding the pointer keeps the old session alive, so a new one cannot share its address and be
  // mistaken for it in the comparison below.
  std::shared_ptr<quic::Session> stale;
  for (;;) {
    std::shared_ptr<singleflight::Signal> wait;
    {
      std::lock_guard lock(connMu_);
      if (conn_ && conn_ != stale) {
        if (useCached) co_return conn_;
        // Not cached: this one failed us; it stays recorded until replaced.
        stale = conn_;
        conn_->Close(0, "");
        useCached = true;  // a connection another opener makes meanwhile is fresh
      }
      if (!opening_) {
        opening_ = std::make_shared<singleflight::Signal>();
        break;
      }
      wait = opening_;
    }
    auto race = wait->AsyncWait() || ctx.Wait();
    co_await std::move(race);
    if (!wait->IsSet() && ctx.Done()) co_return Unexpected(ctx.Err());
  }
  auto c = co_await openConnection(ctx);
  std::shared_ptr<singleflight::Signal> done;
  {
    // The connection is recorded and opening_ emptied before the signal is set, so woken waiters
    // see the outcome. A failed dial leaves conn_ unchanged.
    std::lock_guard lock(connMu_);
    if (c) conn_ = *c;
    done.swap(opening_);
  }
  done->Set();
  co_return c;
}

Task<Result<quic::StreamConnPtr>> dnsOverQUIC::openStream(const context::Context& ctx,
                                                          std::shared_ptr<quic::Session> conn) {
  auto s = co_await openStreamWithin(ctx, std::move(conn), credit_);
  if (s) co_return s;
  // An ended context says nothing about the connection, so no replacement is dialled. Otherwise
  // the stream gets one more try on a fresh connection.
  if (ctx.Done()) co_return Unexpected(ctx.Err());
  auto fresh = co_await getConnection(ctx, false);
  if (!fresh) co_return Unexpected(fresh.error());
  co_return co_await openStreamWithin(ctx, std::move(*fresh), credit_);
}

Task<Result<std::shared_ptr<quic::Session>>> dnsOverQUIC::openConnection(
    const context::Context& ctx) {
  // This dial only finds out which IP and port addr_ leads to; it is closed at once and the QUIC
  // connection uses its own packet socket. TLS still verifies against the host from addr_, not the
  // resolved IP.
  auto probe = co_await dialer_->DialContext(ctx, "udp", addr_);
  if (!probe) co_return Unexpected(Errorf("failed to open a QUIC connection: %w", probe.error()));
  auto remote = (*probe)->RemoteAddr();
  (*probe)->Close();
  if (!remote) co_return Unexpected(Errorf("failed to open a QUIC connection: %w",
                                           Error::New("no remote address")));
  std::string address = remote->String();
  if (auto hp = netip::SplitHostPort(address); !hp) co_return Unexpected(hp.error());
  if (auto hp = netip::SplitHostPort(addr_); !hp) co_return Unexpected(hp.error());
  QuicTLS tls;
  tls.serverName = host_;
  tls.alpn = {"doq"};
  tls.sessions = sessions_;
  auto c = co_await dialQUIC(ctx, *dialer_, address, tls, getQUICConfig(), false);
  if (!c) co_return Unexpected(Errorf("opening quic connection to %s: %w", addr_, c.error()));
  co_return c;
}

ClientPtr newDoQ(ResolverPtr r, const std::string& addr,
                 std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                 const std::string& proxyName) {
  auto d = NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName, {});
  // Nothing is dialled until the first query. The client must be held by a shared_ptr, because
  // ExchangeContext calls shared_from_this to stay alive while suspended.
  return std::make_shared<dnsOverQUIC>(addr, std::move(d));
}

}  // namespace veyra::dns
