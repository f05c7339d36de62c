/*
 * Builds a browser-like hello, seals a token into its session id and then judges the server by its
 * certificate. The X25519 share and the server's public key give a secret from which the
 * authentication key is derived; that key seals the token and later checks the certificate. A
 * Verifier shared between the handshake coroutine and the certificate callback carries the key in
 * and the verdict out, so the key must be set before the handshake starts. A verified connection
 * goes to the caller, while one with an ordinary valid certificate passes to a detached decoy
 * task.
 */
#include "engine/component/tls/reality.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/http2/client.h"
#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"
#include "engine/ntp/clock.h"

namespace veyra::component::tls {

namespace asio = boost::asio;

namespace {

constexpr int kAttempts = 4;
constexpr auto kDecoyLimit = std::chrono::seconds(30);

bool IsAesGcm(std::uint16_t s) {
  switch (s) {
    case 0x1301:
    case 0x1302:
    case 0xc02b:
    case 0xc02f:
    case 0xc02c:
    case 0xc030:
    case 0x009c:
    case 0x009d:
      return true;
    default:
      return false;
  }
}

// Suites the TLS library knows (TLS 1.3 and the TLS 1.2 ones browsers offer).
bool Known(std::uint16_t s) {
  if (IsAesGcm(s)) return true;
  switch (s) {
    case 0x1303:
    case 0xcca8:
    case 0xcca9:
    case 0xc009:
    case 0xc00a:
    case 0xc013:
    case 0xc014:
    case 0x002f:
    case 0x0035:
    case 0x000a:
    case 0xc012:
    case 0xc008:
    case 0xc023:
    case 0xc024:
    case 0xc027:
    case 0xc028:
    case 0x003c:
    case 0x003d:
      return true;
    default:
      return false;
  }
}

// Held by shared_ptr because the callback inside the connection's configuration can outlive the
// coroutine that created it.
struct Verifier {
  std::string serverName;
  Bytes authKey;
  bool verified = false;
};

// The operating system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured), not the engine's store.
Result<void> VerifyWithSystemRoots(const std::string& name, const std::vector<X509*>& certs) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_default_paths(store);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The leaf is certs[0], so the caller must pass at least one certificate. The push takes no
  // reference, and sk_X509_free below frees the stack but not the certificates, which remain the
  // caller's.
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i]);
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  std::string err;
  if (!sctx || X509_STORE_CTX_init(sctx, store, certs[0], untrusted) != 1) {
    err = "tls: certificate check could not start";
  } else {
    X509_STORE_CTX_set_purpose(sctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(sctx), name.c_str(), name.size());
    if (X509_verify_cert(sctx) != 1)
      err = Sprintf("tls: failed to verify certificate: %s",
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx)));
  }
  // The context only borrows the store and the stack, so it is freed before them.
  X509_STORE_CTX_free(sctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  // Entries left in this thread's OpenSSL error queue could be mistaken for the failure of a later
  // TLS call.
  ERR_clear_error();
  if (!err.empty()) return Unexpected(Error::New(err));
  return {};
}

Result<bool> Check(Verifier& v, const std::vector<X509*>& certs) {
  // Three outcomes: true for the HMAC proof, false for an ordinary certificate that verifies, and
  // an error for neither. Only an error is a refusal; false lets the caller start the decoy.
  if (certs.empty()) return Unexpected(Error::New("tls: server sent no certificate"));
  EVP_PKEY* key = X509_get0_pubkey(certs[0]);
  if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    std::uint8_t pub[32];
    std::size_t n = sizeof pub;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, certs[0]);
    if (EVP_PKEY_get_raw_public_key(key, pub, &n) == 1 && n == 32 && sig) {
      // HMAC-SHA512 gives 64 bytes, the size of an Ed25519 signature, so the proof fits in the
      // signature field. It covers the raw public key, tying the proof to the key in this
      // certificate.
      auto mac = tls13::Hmac(EVP_sha512(), v.authKey, ByteView(pub, 32));
      if (static_cast<std::size_t>(ASN1_STRING_length(sig)) == mac.size() &&
          CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac.data(), mac.size()) == 0) {
        v.verified = true;
        return true;
      }
    }
  }
  if (auto r = VerifyWithSystemRoots(v.serverName, certs); !r) return Unexpected(r.error());
  return false;
}

// The site's own page as a browser would fetch it, then the browser leaves.
constant::Task<void> Decoy(std::unique_ptr<UConn> conn, std::string serverName,
                           std::string client) {
  // Taken before conn moves into the HTTP/2 client, since the timer below still needs it.
  auto ex = conn->GetExecutor();
  std::uint8_t r[2];
  RAND_bytes(r, sizeof r);
  // The cookie padding is 30 to 61 characters and the wait 5 to 14 seconds; bytes 40 and 23 give
  // 38 characters and 8 seconds.
  const std::size_t padding = 30 + r[0] % 32;
  const auto linger = std::chrono::seconds(5 + r[1] % 10);
  auto* raw = conn.get();
  // A silent server must not hold the request for ever.
  raw->SetDeadline(constant::DeadlineClock::now() + kDecoyLimit);
  auto h2 = net::http2::ClientConn::New(std::move(conn));
  if (!h2) co_return;
  net::http2::Request req;
  req.Method = "GET";
  req.Authority = serverName;
  req.Path = "/";
  req.Headers = {{"user-agent", client}, {"cookie", "padding=" + std::string(padding, '0')}};
  auto resp = co_await (*h2)->RoundTrip(std::move(req));
  if (resp) {
    asio::steady_timer t(ex, linger);
    co_await t.async_wait(asio::use_awaitable);
    (*resp)->Cancel();
  }
  (*h2)->Close();
}

}  // namespace

std::array<std::uint8_t, 16> RealityPlaintext(std::int64_t unixSeconds,
                                              const std::array<std::uint8_t, 8>& shortID) {
  std::array<std::uint8_t, 16> p{};
  auto t = static_cast<std::uint64_t>(unixSeconds);
  // Writes the time big-endian, after which the first three bytes are overwritten. For 1700000000
  // (0x6553f100) the first half becomes 1, 8, 2, 0, 0x65, 0x53, 0xf1, 0.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  std::copy(shortID.begin(), shortID.end(), p.begin() + 8);
  return p;
}

constant::Task<Result<std::unique_ptr<UConn>>> GetRealityConn(const context::Context& ctx,
                                                              constant::StreamPtr conn,
                                                              std::string fingerprint,
                                                              const ClientConfig& cfg,
                                                              const RealityConfig& reality) {
  // The context and both configurations are held by reference across suspension, so the caller
  // must keep them alive until the task ends.
  auto profile = GetFingerprint(fingerprint);
  if (!profile) co_return Unexpected(Error::New("REALITY fingerprint is unknown"));
  auto tmpl = TemplateOf(*profile);
  auto r = co_await RealityHandshake(ctx, std::move(conn), std::move(tmpl), profile->client, cfg,
                                     reality);
  co_return r;
}

constant::Task<Result<std::unique_ptr<UConn>>> RealityHandshake(
    const context::Context& ctx, constant::StreamPtr conn, HelloTemplate tmpl, std::string client,
    const ClientConfig& cfg, const RealityConfig& reality) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto verifier = std::make_shared<Verifier>();
    verifier->serverName = cfg.serverName;
    ClientConfig rc;
    rc.serverName = cfg.serverName;
    rc.insecureSkipVerify = true;
    rc.verifyConnection = [verifier](const std::vector<X509*>& certs) {
      return Check(*verifier, certs);
    };
    // The template is copied, not moved, because a later attempt may need it again.
    auto u = std::make_unique<UConn>(std::move(conn), std::move(rc), tmpl);
    if (auto b = u->BuildHandshakeState(); !b) co_return Unexpected(b.error());
    auto& hello = u->State().Hello();
    auto sid = std::span(hello.raw).subspan(hello.sessionIDOffset, 32);
    // The session id must be zero while the hello serves as additional data, since the sealed
    // bytes that will fill it cannot cover themselves.
    std::fill(sid.begin(), sid.end(), 0);
    const KeyShare* x25519 = nullptr;
    for (const auto& s : hello.shares)
      if (s.group == kX25519) x25519 = &s;
    if (!x25519) {
      // Recovers the stream from this connection so that the next attempt can build another hello
      // on it.
      conn = u->TakeStream();
      continue;
    }
    auto plain = RealityPlaintext(
        std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count(),
        reality.ShortID);
    Bytes shared;
    {
      auto s = SharedSecret(*x25519, reality.PublicKey);
      if (!s) co_return Unexpected(s.error());
      shared = std::move(*s);
    }
    if (shared.empty()) co_return Unexpected(Error::New("nil auth_key"));
    auto random = hello.Random();
    // The 32-byte random is split: 20 bytes go into the key derivation here, the other 12 become
    // the AEAD nonce.
    auto prk = tls13::HkdfExtract(EVP_sha256(), random.first(20), shared);
    static constexpr std::uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
    verifier->authKey = tls13::HkdfExpand(EVP_sha256(), prk, kInfo, 32);
    OPENSSL_cleanse(shared.data(), shared.size());
    OPENSSL_cleanse(prk.data(), prk.size());
    // The first known suite decides: 0x1301 selects AES-GCM, 0x1303 ChaCha20-Poly1305. If none is
    // known, AES-GCM stays.
    bool aes = true;
    for (auto s : hello.suites) {
      if (!Known(s)) continue;
      aes = IsAesGcm(s);
      break;
    }
    auto nonce = random.subspan(20, 12);
    Bytes aad = hello.raw;
    auto sealed = aes ? tls13::AesGcmSeal(verifier->authKey, nonce, plain, aad)
                      : tls13::Chacha20Poly1305Seal(verifier->authKey, nonce, plain, aad);
    // 16 bytes of plaintext and a 16-byte tag fill the 32-byte session id exactly. Changing any
    // other part of the hello after this point would invalidate the tag.
    std::copy(sealed.begin(), sealed.end(), sid.begin());

    auto h = co_await u->Handshake(ctx);
    if (!h) co_return Unexpected(h.error());
    log::Debugln("REALITY Authentication: %v, AEAD: %s", verifier->verified,
                 aes ? "AES-256-GCM" : "ChaCha20-Poly1305");
    if (verifier->verified) co_return u;
    // A separate statement, because u is moved from in the call below.
    auto ex = u->GetExecutor();
    runtime::Spawn(ex, Decoy(std::move(u), cfg.serverName, client), "reality decoy");
    co_return Unexpected(Error::New("REALITY authentication failed"));
  }
  co_return Unexpected(Error::New("nil ecdheKey"));
}

}  // namespace veyra::component::tls
