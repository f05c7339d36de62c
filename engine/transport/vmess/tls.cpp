/*
 * Sets up the client side of TLS for a stream, in one of three ways. StreamTLSConn validates the
 * settings and then chooses REALITY, a handshake shaped by a named client fingerprint, or plain
 * OpenSSL through TLSClientHandshake. OpenSSL contexts come from a cache keyed by the settings
 * that shape them, so a context must not be altered for a single connection once it is shared.
 * NegotiatedProtocol reads the ALPN result back from the finished stream.
 */
#include "engine/transport/vmess/tls.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <boost/asio/ssl/context.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/component/tls/reality.h"

namespace veyra::transport::vmess {

// Only REALITY makes a fingerprint mandatory. Without it any name passes here, and an unknown one
// leads StreamTLSConn to the plain handshake.
Result<void> CheckClientHello(const std::string& name, bool reality) {
  if (!reality) return {};
  if (name.empty())
    return Unexpected(
        Error::New("REALITY needs a client fingerprint, please set a client-fingerprint"));
  if (!component::tls::GetFingerprint(name))
    return Unexpected(Error::New("unknown client fingerprint"));
  return {};
}

Result<component::ca::TLSConfig> ClientTLSSettings(bool skipCertVerify,
                                                   const std::string& fingerprint, bool minTLS12) {
  auto cfg = component::ca::GetTLSConfig(nullptr, fingerprint);
  if (!cfg) return Unexpected(cfg.error());
  // A pinned certificate fingerprint takes precedence: with a pin set, skipCertVerify does not
  // turn verification off.
  if (skipCertVerify && fingerprint.empty())
    SSL_CTX_set_verify((*cfg)->native_handle(), SSL_VERIFY_NONE, nullptr);
  if (minTLS12) SSL_CTX_set_min_proto_version((*cfg)->native_handle(), TLS1_2_VERSION);
  return *cfg;
}

constant::Task<Result<std::unique_ptr<net::TlsConn>>> TLSClientHandshake(
    const context::Context& ctx, constant::StreamPtr conn, const component::ca::TLSConfig& settings,
    const std::string& serverName, const std::vector<std::string>& alpn) {
  auto t = std::make_unique<net::TlsConn>(std::move(conn), settings, net::TlsRole::Client);
  // Skip-cert-verify drops the name check too; a pin replaces both.
  t->SetServerName(serverName,
                   SSL_CTX_get_verify_mode(settings->native_handle()) != SSL_VERIFY_NONE);
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& p : alpn) {
      // Each name goes out behind a single length byte, so an empty name or one over 255 bytes
      // cannot be encoded and is skipped. The list "h2", "http/1.1" becomes 02 h2 08 http/1.1, 12
      // bytes in all.
      if (p.empty() || p.size() > 255) continue;
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(t->NativeSSL(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  // Ties the handshake to ctx. The returned function has to be called once the handshake is over,
  // and it reports an error through its argument.
  auto done = net::SetupContextForConn(ctx, *t);
  auto r = co_await t->Handshake();
  Error ctxErr;
  done(&ctxErr);
  // The context error is checked first, so a cancelled dial reports the cancellation and not the
  // I/O failure it caused.
  if (!ctxErr.IsNil()) co_return Unexpected(ctxErr);
  if (!r) co_return Unexpected(r.error());
  co_return t;
}

namespace {

// One client context per distinct setting, shared by every dial that uses it: a context per
// connection costs its construction on each dial and its memory for each held connection. An
// entry made before the trust store was swapped is made again.
Result<component::ca::TLSConfig> SharedClientTLSSettings(bool skipCertVerify,
                                                         const std::string& fingerprint,
                                                         bool minTLS12) {
  struct Entry {
    const void* store;
    component::ca::TLSConfig config;
  };
  static std::mutex mu;
  // Allocated once and never freed, so it stays usable while other static objects are being
  // destroyed at exit.
  static auto* cache = new std::map<std::tuple<bool, std::string, bool>, Entry>;
  // Read before the context is built: if the trust store changes in between, the entry carries the
  // old identity and the next call rebuilds it.
  const void* store = component::ca::CertPoolIdentity();
  auto key = std::make_tuple(skipCertVerify, fingerprint, minTLS12);
  {
    std::lock_guard lock(mu);
    if (auto it = cache->find(key); it != cache->end() && it->second.store == store)
      return it->second.config;
  }
  // Built without the lock, so a slow build does not hold up other dials. Two callers may build
  // the same setting at once; each gets a working context and the later one stays in the cache.
  auto made = ClientTLSSettings(skipCertVerify, fingerprint, minTLS12);
  if (!made) return made;
  std::lock_guard lock(mu);
  if (cache->size() >= 256) cache->clear();  // pins are per proxy: a bound, never reached in use
  (*cache)[std::move(key)] = Entry{store, *made};
  return made;
}

}  // namespace

constant::Task<Result<constant::StreamPtr>> StreamTLSConn(const context::Context& ctx,
                                                          constant::StreamPtr conn,
                                                          const TLSConfig& cfg) {
  // Runs before the branches, so bad certificate settings fail in all three modes, although only
  // the plain handshake uses the resulting context.
  auto settings =
      SharedClientTLSSettings(cfg.SkipCertVerify, cfg.FingerPrint, cfg.MinVersionTLS12);
  if (!settings) co_return Unexpected(settings.error());
  if (auto hello = CheckClientHello(cfg.ClientFingerprint, cfg.Reality.has_value()); !hello)
    co_return Unexpected(hello.error());
  namespace ctls = component::tls;
  ctls::ClientConfig uc;
  uc.serverName = cfg.Host;
  uc.insecureSkipVerify = cfg.SkipCertVerify;
  uc.pin = cfg.FingerPrint;
  // REALITY is chosen first and returns here whatever else is set. CheckClientHello has already
  // made sure that the fingerprint name resolves.
  if (cfg.Reality) {
    ctls::RealityConfig r;
    r.PublicKey = cfg.Reality->PublicKey;
    r.ShortID = cfg.Reality->ShortID;
    auto u = co_await ctls::GetRealityConn(ctx, std::move(conn), cfg.ClientFingerprint, uc, r);
    if (!u) co_return Unexpected(u.error());
    co_return constant::StreamPtr(std::move(*u));
  }
  std::optional<ctls::Profile> profile;
  if (!cfg.ClientFingerprint.empty() && cfg.ClientFingerprint != "none")
    profile = ctls::GetFingerprint(cfg.ClientFingerprint);
  // Reached with no profile when the name is empty, "none" or unknown. cfg.NextProtos is offered
  // only on this branch.
  if (!profile) {
    auto t = co_await TLSClientHandshake(ctx, std::move(conn), *settings, cfg.Host, cfg.NextProtos);
    if (!t) co_return Unexpected(t.error());
    co_return constant::StreamPtr(std::move(*t));
  }
  auto u = ctls::UClient(std::move(conn), uc, *profile);
  // The hello has to be adjusted before Handshake sends it.
  if (cfg.WebsocketHello) {
    if (auto b = u->BuildWebsocketHandshakeState(); !b) co_return Unexpected(b.error());
  }
  if (auto h = co_await u->Handshake(ctx); !h) {
    u->Close();
    co_return Unexpected(h.error());
  }
  co_return constant::StreamPtr(std::move(u));
}

std::string NegotiatedProtocol(constant::Stream& s) {
  // Only the stream itself is examined, not what it wraps, so a TLS connection inside another
  // wrapper gives an empty string.
  if (auto* u = dynamic_cast<component::tls::UConn*>(&s)) return u->NegotiatedProtocol();
  if (auto* t = dynamic_cast<net::TlsConn*>(&s)) {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(t->NativeSSL(), &p, &len);
    // OpenSSL leaves p null when no protocol was agreed, which also gives an empty string. The
    // selected name is not null-terminated, hence the explicit length.
    return std::string(reinterpret_cast<const char*>(p), p ? len : 0);
  }
  return {};
}

}  // namespace veyra::transport::vmess
