/*
 * Opens a local proxy socket, wraps it in TLS or REALITY when configured, and runs one accept
 * coroutine per shard that filters clients, picks the user store and spawns the protocol handler.
 * The Listener and its accept loops share one State, so a loop still waiting in accept keeps the
 * socket object alive after the Listener is gone. The handshake limit is process-wide and sets the
 * first read deadline of every connection handed on.
 */
#include "engine/listener/http/listener.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/cert.h"
#include "engine/common/net/tls_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/reality/reality.h"

namespace veyra::listener::http {

namespace asio = boost::asio;

// `socket` and `addr` are set before the loops start and only read afterwards; `closed` changes
// while they run, hence the atomic.
struct Listener::State {
  in::TcpListenerPtr socket;
  std::string addr;
  std::atomic<bool> closed = false;
};

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
// Close does its work once, so destroying a listener that was closed explicitly is harmless.
Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const { return s_->socket->Addr()->String(); }
const std::string& Listener::RawAddress() const { return s_->addr; }

Result<void> Listener::Close() {
  // The flag is set before the socket closes: a loop woken by the failed accept must see it, or it
  // would back off and retry instead of ending.
  if (s_->closed.exchange(true)) return {};
  s_->socket->Close();
  return {};
}

namespace {

std::atomic<std::int64_t> handshakeMs{kHandshakeTimeout.count()};

// Serves one shard of the listening socket, on that shard's context: a connection's handler
// starts on the thread that accepted it.
Task<void> AcceptLoop(std::shared_ptr<Listener::State> s, std::size_t shard,
                      constant::Tunnel* tunnel, auth::AuthStorePtr store, in::Additions additions,
                      bool isDefault, Handler handler) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto c = co_await s->socket->AcceptShard(shard);
    if (!c) {
      if (s->closed) co_return;
      // Out of descriptors and the like: wait a moment instead of spinning on the error.
      backoff.expires_after(std::chrono::milliseconds(5));
      // as_tuple delivers the wait's error as a value, so a cancelled timer does not throw out of
      // the loop.
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = std::move(*c);
    // A fresh copy per connection, so dropping authentication for one client does not carry over
    // to the next.
    auto chosen = store;
    // NewLocalListener substitutes the global store when none is configured, so such a listener is
    // filtered here even if it has additions of its own.
    if (isDefault || store == auth::Default()) {
      // Despite its name, the call returns true for an address that may proceed; false closes the
      // connection.
      if (!in::IsRemoteAddrDisAllowed(conn->RemoteAddr())) {
        conn->Close();
        continue;
      }
      if (in::SkipAuthRemoteAddr(conn->RemoteAddr())) chosen = auth::NilAuthStore();
    }
    // The handler lifts it once the client has said what it wants.
    conn->SetReadDeadline(HandshakeDeadline());
    // Fetched first because function arguments are evaluated in no fixed order, and `conn` is
    // moved from in the same call.
    auto ex = conn->GetExecutor();
    // A name short enough for the string's inline buffer: no allocation per connection.
    runtime::Spawn(ex, handler(std::move(conn), tunnel, std::move(chosen), additions),
                   "inbound conn");
  }
}

// TLS or REALITY over the socket when configured, else the socket itself.
Result<in::TcpListenerPtr> WrapSocket(const auth::AuthServer& cfg, in::TcpListenerPtr sock) {
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (!cfg.Certificate.empty() && !cfg.PrivateKey.empty()) {
    auto cert = net::ParseCert(cfg.Certificate, cfg.PrivateKey);
    if (!cert) return Unexpected(cert.error());
    auto ctx = net::NewTlsServerContext(cert->CertificatePEM, cert->PrivateKeyPEM);
    if (!ctx) return Unexpected(ctx.error());
    tls = *ctx;
  }
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    // A REALITY key and a certificate pair exclude each other. The pair is parsed first, so a
    // broken certificate reports its own error.
    if (tls) return Unexpected(Error::New("certificate is unavailable in reality"));
    auto builder = reality::Build(cfg.RealityConfig);
    if (!builder) return Unexpected(builder.error());
    return (*builder)->NewListener(std::move(sock));
  }
  if (tls) return in::NewTlsListener(std::move(sock), std::move(tls));
  return sock;
}

}  // namespace

std::chrono::milliseconds HandshakeTimeout() {
  return std::chrono::milliseconds(handshakeMs.load(std::memory_order_relaxed));
}
void SetHandshakeTimeout(std::chrono::milliseconds t) {
  // Relaxed order is enough, as no other data is published through this value. Deadlines already
  // computed keep the old limit.
  handshakeMs.store(t.count(), std::memory_order_relaxed);
}
constant::Deadline HandshakeDeadline() {
  return constant::DeadlineClock::now() + HandshakeTimeout();
}

// Certificate and REALITY settings keep their defaults; only the address and the users are filled
// in.
auth::AuthServer GlobalAuthServer(const std::string& addr) {
  auth::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = addr;
  cfg.AuthStore = auth::Default();
  return cfg;
}

// Every failure returns before a loop is spawned, so an error leaves no task running.
Result<std::unique_ptr<Listener>> NewLocalListener(const auth::AuthServer& cfg,
                                                   constant::Tunnel* tunnel,
                                                   in::Additions additions,
                                                   const std::string& defaultName,
                                                   Handler handler) {
  // Must be read before the next line fills `additions`, or no listener would count as a default
  // one.
  bool isDefault = additions.empty();
  if (isDefault) additions = {in::WithInName(defaultName), in::WithSpecialRules("")};
  // REALITY serves its own Accept over the socket: one shard there.
  auto sock = cfg.RealityConfig.PrivateKey.empty() ? in::ListenSharded("tcp", cfg.Listen)
                                                   : in::Listen("tcp", cfg.Listen);
  if (!sock) return Unexpected(sock.error());
  auto wrapped = WrapSocket(cfg, *sock);
  if (!wrapped) {
    sock->reset();  // the last reference: closes now
    return Unexpected(wrapped.error());
  }
  auto state = std::make_shared<Listener::State>();
  state->socket = *wrapped;
  state->addr = cfg.Listen;
  auto store = cfg.AuthStore ? cfg.AuthStore : auth::Default();
  // Each loop gets its own copies of the store, additions and handler, but `tunnel` is a raw
  // pointer and must outlive the loops and the connections they start.
  for (std::size_t i = 0; i < state->socket->Shards(); ++i)
    runtime::Spawn(state->socket->ShardExecutor(i),
                   AcceptLoop(state, i, tunnel, store, additions, isDefault, handler),
                   "inbound accept");
  return std::make_unique<Listener>(std::move(state));
}

}  // namespace veyra::listener::http
