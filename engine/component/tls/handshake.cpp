/*
 * Runs the client side of a TLS 1.3 or 1.2 handshake without touching a socket: bytes enter
 * through Provide, and data to send and keys to switch to leave as entries in events_. Build makes
 * the hello, SetSessionID may patch it and Start queues it, in that order. Provide then cuts the
 * input into messages and Handle picks the step by state_. The steps share transcript_, so the
 * moment a message is appended decides whether keys and MACs match the server's. In TLS 1.2 the
 * caller also reports the peer's ChangeCipherSpec.
 */
#include "engine/component/tls/handshake.h"

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"

namespace veyra::component::tls {

using tls13::Reader;

namespace {

constexpr std::uint8_t kHelloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
constexpr std::uint8_t kCertificateRequest = 13;
constexpr std::uint8_t kCompressedCertificate = 25;
constexpr std::size_t kMaxCertificateList = 1 << 20;

Error Bad(const char* what) { return Error::New(what); }

std::string SuiteName(std::uint16_t id) {
  switch (id) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x002f:
      return "TLS_RSA_WITH_AES_128_CBC_SHA";
    case 0x0035:
      return "TLS_RSA_WITH_AES_256_CBC_SHA";
    case 0x009c:
      return "TLS_RSA_WITH_AES_128_GCM_SHA256";
    case 0x009d:
      return "TLS_RSA_WITH_AES_256_GCM_SHA384";
    case 0x000a:
      return "TLS_RSA_WITH_3DES_EDE_CBC_SHA";
    case 0xc013:
      return "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA";
    case 0xc014:
      return "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA";
    case 0xc009:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA";
    case 0xc00a:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA";
    default:
      return Sprintf("0x%04x", int{id});
  }
}

bool Offered(const std::vector<std::uint16_t>& list, std::uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Needs the exact plain size up front: output shorter or longer than outLen fails, as does an
// algorithm number other than 1, 2 or 3, which leaves ok false. The caller must bound outLen,
// because the buffer is allocated before any input is read.
Result<Bytes> Decompress(std::uint16_t alg, ByteView in, std::size_t outLen) {
  Bytes out(outLen);
  bool ok = false;
  if (alg == 1) {
    uLongf n = static_cast<uLongf>(outLen);
    ok =
        uncompress(out.data(), &n, in.data(), static_cast<uLong>(in.size())) == Z_OK && n == outLen;
  } else if (alg == 2) {
    std::size_t n = outLen;
    ok = BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         n == outLen;
  } else if (alg == 3) {
    auto n = ZSTD_decompress(out.data(), outLen, in.data(), in.size());
    ok = !ZSTD_isError(n) && n == outLen;
  }
  if (!ok) return Unexpected(Bad("tls: bad compressed certificate"));
  return out;
}

}  // namespace

// Gives the digest, the key type and whether RSA uses PSS padding. 0x0804 to 0x0806 are PSS with
// an ordinary RSA key, 0x0809 to 0x080b PSS with a key marked for PSS alone.
std::optional<SchemeInfo> Scheme(std::uint16_t s) {
  switch (s) {
    case 0x0403:
      return SchemeInfo{EVP_sha256(), EVP_PKEY_EC, false};
    case 0x0503:
      return SchemeInfo{EVP_sha384(), EVP_PKEY_EC, false};
    case 0x0603:
      return SchemeInfo{EVP_sha512(), EVP_PKEY_EC, false};
    case 0x0804:
      return SchemeInfo{EVP_sha256(), EVP_PKEY_RSA, true};
    case 0x0805:
      return SchemeInfo{EVP_sha384(), EVP_PKEY_RSA, true};
    case 0x0806:
      return SchemeInfo{EVP_sha512(), EVP_PKEY_RSA, true};
    case 0x0807:
      // Ed25519 hashes internally, and EVP_DigestVerifyInit wants a null digest for it.
      return SchemeInfo{nullptr, EVP_PKEY_ED25519, false};
    case 0x0401:
      return SchemeInfo{EVP_sha256(), EVP_PKEY_RSA, false};
    case 0x0501:
      return SchemeInfo{EVP_sha384(), EVP_PKEY_RSA, false};
    case 0x0601:
      return SchemeInfo{EVP_sha512(), EVP_PKEY_RSA, false};
    case 0x0809:
      return SchemeInfo{EVP_sha256(), EVP_PKEY_RSA_PSS, true};
    case 0x080a:
      return SchemeInfo{EVP_sha384(), EVP_PKEY_RSA_PSS, true};
    case 0x080b:
      return SchemeInfo{EVP_sha512(), EVP_PKEY_RSA_PSS, true};
    default:
      return std::nullopt;
  }
}

// Builds what the server signs: 64 spaces, the context string, a zero byte and the transcript
// hash. The context has 33 characters, so a 32-byte hash gives 64 + 33 + 1 + 32 = 130 bytes.
Bytes ServerVerifyContent(ByteView transcriptHash) {
  Bytes content(64, 0x20);
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), kContext.begin(), kContext.end());
  content.push_back(0);
  tls13::PutBytes(content, transcriptHash);
  return content;
}

namespace {

// PKCS#1 v1.5 signatures exist only in TLS 1.2 handshakes.
bool Pkcs1(std::uint16_t s) { return (s & 0xff) == 0x01; }

// A signature by the leaf's key over `content` under `scheme`.
bool VerifySignature(EVP_PKEY* key, const SchemeInfo& info, ByteView content, ByteView sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md && EVP_DigestVerifyInit(md, &pctx, info.md, nullptr, key) == 1;
  // Ordinary RSA keys default to PKCS#1 v1.5 padding, so PSS has to be chosen after init and
  // before the verify call. The salt must be as long as the digest, for example 32 bytes with
  // SHA-256.
  if (ok && info.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(md, sig.data(), sig.size(), content.data(), content.size()) == 1;
  EVP_MD_CTX_free(md);
  // A failed check leaves entries in OpenSSL's per-thread error queue, where a later, unrelated
  // call could take them for its own.
  ERR_clear_error();
  return ok;
}

std::string VerifyError(X509_STORE_CTX* sctx, const std::string& name) {
  int e = X509_STORE_CTX_get_error(sctx);
  if (e == X509_V_ERR_HOSTNAME_MISMATCH || e == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return Sprintf("tls: failed to verify certificate: x509: certificate is not valid for %s",
                   name);
  return Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(e));
}

// Our own hello split at its extensions (trusted input) and put back together.
struct HelloParts {
  Bytes head;  // from legacy_version to the compression methods
  std::vector<std::pair<std::uint16_t, Bytes>> exts;
};

// Skips the 4-byte handshake header and reads past version, random, session id, suites and
// compression methods. What is left is the extension block with its 2-byte length, so head ends
// just before that length and JoinHello can write a new one.
HelloParts SplitHello(ByteView raw) {
  Reader r(raw.subspan(4));
  r.U16();
  r.Take(32);
  r.Prefixed(1);
  r.Prefixed(2);
  r.Prefixed(1);
  HelloParts out;
  out.head.assign(raw.begin() + 4, raw.end() - static_cast<std::ptrdiff_t>(r.Left()));
  Reader e(r.Prefixed(2));
  while (!e.Empty() && e.ok) {
    auto t = e.U16();
    auto b = e.Prefixed(2);
    out.exts.emplace_back(t, Bytes(b.begin(), b.end()));
  }
  return out;
}

// Writes the block and message lengths anew, so extensions may have been added, dropped or resized
// since SplitHello. The head is copied unchanged, which keeps hello_.sessionIDOffset valid for the
// joined bytes.
Bytes JoinHello(const HelloParts& h) {
  Bytes body = h.head, exts;
  for (const auto& [t, b] : h.exts) {
    tls13::PutU16(exts, t);
    tls13::PutU16(exts, static_cast<std::uint16_t>(b.size()));
    tls13::PutBytes(exts, b);
  }
  tls13::PutU16(body, static_cast<std::uint16_t>(exts.size()));
  tls13::PutBytes(body, exts);
  Bytes out;
  tls13::PutHandshake(out, tls13::kClientHello, body);
  return out;
}

void DropExtension(HelloParts& h, std::uint16_t type) {
  std::erase_if(h.exts, [&](const auto& e) { return e.first == type; });
}

}  // namespace

// Offers TLS 1.3 only and leaves out the PKCS#1 v1.5 schemes. P-256 is listed as a group without a
// key share, so a server that insists on it must answer with a HelloRetryRequest, which costs one
// more round trip.
HelloTemplate QuicTemplate(std::vector<std::string> alpn) {
  HelloTemplate t;
  t.suites = {tls13::kAes128GcmSha256, tls13::kAes256GcmSha384, tls13::kChacha20Poly1305Sha256};
  t.extensions = {kExtServerName, kExtSupportedGroups,        kExtSignatureAlgorithms,
                  kExtALPN,       kExtSupportedVersions,      kExtPSKModes,
                  kExtKeyShare,   kExtQuicTransportParameters};
  t.groups = {kX25519, kP256};
  t.shares = {kX25519};
  t.sigAlgs = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805, 0x0603, 0x0806};
  t.versions = {0x0304};
  t.alpn = std::move(alpn);
  return t;
}

Result<void> VerifyCertificates(const ClientConfig& cfg, const std::vector<X509*>& certs) {
  if (certs.empty()) return Unexpected(Bad("tls: server sent no certificate"));
  if (!cfg.pin.empty()) {
    auto pin = component::ca::ConvertFingerprint(cfg.pin);
    if (!pin) return Unexpected(pin.error());
    for (auto* x : certs) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (X509_digest(x, EVP_sha256(), md, &n) == 1 && n == pin->size() &&
          CRYPTO_memcmp(md, pin->data(), n) == 0)
        return {};
    }
    return Unexpected(Bad("certificate fingerprints do not match"));
  }
  if (cfg.insecureSkipVerify) return {};
  auto roots = cfg.roots ? cfg.roots : component::ca::GetGlobalTLSConfig();
  X509_STORE* store = SSL_CTX_get_cert_store(roots->native_handle());
  // sk_X509_push takes no reference, so this stack only borrows the certificates after the leaf.
  // That is why it is released with sk_X509_free and not with a call that frees its elements too.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i]);
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  std::string err;
  if (!sctx || X509_STORE_CTX_init(sctx, store, certs[0], untrusted) != 1) {
    err = "tls: certificate check could not start";
  } else {
    X509_STORE_CTX_set_purpose(sctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(sctx);
    // The host check would compare an address literal with DNS names, so a server name that parses
    // as an address is checked against the certificate's IP entries instead.
    if (netip::Addr::Parse(cfg.serverName)) {
      X509_VERIFY_PARAM_set1_ip_asc(vp, cfg.serverName.c_str());
    } else if (!cfg.serverName.empty()) {
      X509_VERIFY_PARAM_set1_host(vp, cfg.serverName.c_str(), cfg.serverName.size());
    }
    if (X509_verify_cert(sctx) != 1) err = VerifyError(sctx, cfg.serverName);
  }
  X509_STORE_CTX_free(sctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (!err.empty()) return Unexpected(Error::New(err));
  return {};
}

ClientHandshake::ClientHandshake(HelloTemplate tmpl, ClientConfig cfg, RandomSource rnd)
    : tmpl_(std::move(tmpl)), cfg_(std::move(cfg)), rnd_(std::move(rnd)) {}

ClientHandshake::ClientHandshake(HelloTemplate tmpl, ClientConfig cfg, ClientExtras extras,
                                 RandomSource rnd)
    : tmpl_(std::move(tmpl)),
      cfg_(std::move(cfg)),
      rnd_(std::move(rnd)),
      extras_(std::move(extras)) {}

// Records the alert to send along with the error. Provide derives an alert from the error text
// only while alert_ is zero, so a value set here is kept.
Result<void> ClientHandshake::Fail(std::uint8_t alert, const char* what) {
  alert_ = alert;
  return Unexpected(Bad(what));
}

ClientHandshake::~ClientHandshake() {
  for (auto* x : certs_) X509_free(x);
}

// Must succeed before SetSessionID or Start, which work on hello_. For QUIC the template itself is
// changed: the transport parameters extension is added if missing and its body set from extras_.
Result<void> ClientHandshake::Build() {
  HelloParams p;
  p.serverName = cfg_.serverName;
  if (extras_.quic) {
    if (tmpl_.alpn.empty()) return Unexpected(Bad("tls: QUIC requires an application protocol"));
    p.emptySessionID = true;
    if (!Offered(tmpl_.extensions, kExtQuicTransportParameters))
      tmpl_.extensions.push_back(kExtQuicTransportParameters);
    tmpl_.rawBodies[kExtQuicTransportParameters] = extras_.transportParameters;
  }
  auto h = BuildHello(tmpl_, p, rnd_);
  if (!h) return Unexpected(h.error());
  hello_ = std::move(*h);
  return OfferSession();
}

// A ticket for the name and an offered ALPN: psk_dhe_ke, the early_data offer when asked for and
// allowed, and pre_shared_key last with its binder.
Result<void> ClientHandshake::OfferSession() {
  offering_ = false;
  early_ = EarlyData::kNone;
  if (!extras_.sessions) return {};
  // By the offered protocols in order, then a session that negotiated none.
  std::optional<ClientSession> s;
  for (std::size_t i = 0; i <= tmpl_.alpn.size() && !s; ++i)
    s = extras_.sessions->Take(cfg_.serverName, i < tmpl_.alpn.size() ? tmpl_.alpn[i] : "",
                               extras_.now());
  // Without a session whose suite is known and also in this hello, the hello stays as built and a
  // full handshake follows.
  if (!s || !tls13::SuiteByID(s->suite) || !Offered(hello_.suites, s->suite)) return {};
  offered_ = std::move(*s);
  offering_ = true;
  auto parts = SplitHello(hello_.raw);
  DropExtension(parts, kExtPreSharedKey);
  DropExtension(parts, kExtEarlyData);
  if (std::none_of(parts.exts.begin(), parts.exts.end(),
                   [](const auto& e) { return e.first == kExtPSKModes; }))
    parts.exts.emplace_back(kExtPSKModes, Bytes{1, 1});
  if (extras_.earlyData && offered_.maxEarlyData > 0) {
    parts.exts.emplace_back(kExtEarlyData, Bytes{});
    early_ = EarlyData::kOffered;
    earlySuite_ = *tls13::SuiteByID(offered_.suite);
  }
  auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(extras_.now() - offered_.received)
          .count();
  const auto suite = *tls13::SuiteByID(offered_.suite);
  Bytes ids, psk;
  tls13::PutU16(ids, static_cast<std::uint16_t>(offered_.ticket.size()));
  tls13::PutBytes(ids, offered_.ticket);
  // The sum is meant to wrap at 32 bits: an age of 1000 ms and an ageAdd of 0xffffffff give 999.
  // The server subtracts ageAdd the same way to get the age back.
  std::uint32_t obfuscated = static_cast<std::uint32_t>(age) + offered_.ageAdd;
  tls13::PutU16(ids, static_cast<std::uint16_t>(obfuscated >> 16));
  tls13::PutU16(ids, static_cast<std::uint16_t>(obfuscated));
  tls13::PutU16(psk, static_cast<std::uint16_t>(ids.size()));
  tls13::PutBytes(psk, ids);
  // The binder list is a 2-byte list length, a 1-byte binder length and the binder, zero for now.
  // With SHA-256 the list length is 33 and the binder length 32.
  tls13::PutU16(psk, static_cast<std::uint16_t>(1 + suite.hashLen));
  tls13::PutU8(psk, static_cast<std::uint8_t>(suite.hashLen));
  psk.resize(psk.size() + suite.hashLen);
  // This extension must stay last, because WriteBinder finds the binder by counting back from the
  // end of the hello.
  parts.exts.emplace_back(kExtPreSharedKey, std::move(psk));
  hello_.raw = JoinHello(parts);
  hello_.extensions.clear();
  for (const auto& e : parts.exts) hello_.extensions.push_back(e.first);
  return WriteBinder();
}

// Fills the binder at the end of the hello over what the transcript holds before it.
Result<void> ClientHandshake::WriteBinder() {
  // The binder is a Finished MAC keyed from the ticket's PSK. In a first hello transcript_ is
  // still empty; after a retry it holds the message_hash and the HelloRetryRequest, so this must
  // run before the new hello is appended.
  const auto suite = *tls13::SuiteByID(offered_.suite);
  tls13::KeySchedule ks;
  ks.suite = suite;
  ks.Early(offered_.psk);
  Bytes partial = transcript_;
  ByteView raw(hello_.raw);
  // Leaves out the 2-byte list length, the 1-byte binder length and the binder itself, with
  // SHA-256 the last 35 bytes.
  tls13::PutBytes(partial, raw.first(raw.size() - 3 - suite.hashLen));
  auto binder = tls13::FinishedMAC(suite, ks.BinderKey(), tls13::Hash(suite, partial));
  std::copy(binder.begin(), binder.end(),
            hello_.raw.end() - static_cast<std::ptrdiff_t>(binder.size()));
  return {};
}

// Call it after Build and before Start, which copies hello_.raw into the send event. The byte just
// before the offset is the id's length and must already be 32.
Result<void> ClientHandshake::SetSessionID(ByteView id) {
  const std::size_t at = hello_.sessionIDOffset;
  if (id.size() != 32 || at == 0 || at + 32 > hello_.raw.size() || hello_.raw[at - 1] != 32)
    return Unexpected(Bad("tls: the hello has no 32-byte session id"));
  std::copy(id.begin(), id.end(), hello_.raw.begin() + static_cast<std::ptrdiff_t>(at));
  // The binder covers the session id, so a new id makes the old binder wrong.
  if (offering_) return WriteBinder();
  return {};
}

// Looks first among the shares in the hello, then at share12_, which holds one pair: the same
// group returns the same key, another group replaces it. OnServerKeyExchange12 searches in the
// same order and so uses the key handed out here.
Result<Bytes> ClientHandshake::Tls12PublicKey(std::uint16_t group) {
  for (const auto& k : hello_.shares)
    if (k.group == group) return k.publicKey;
  if (!share12_.key || share12_.group != group) {
    auto fresh = GenerateShare(group, rnd_);
    if (!fresh) return Unexpected(fresh.error());
    share12_ = std::move(*fresh);
  }
  return share12_.publicKey;
}

// Draws the pair for a possible second hello ahead of time and keeps one per group. If the server
// asks for that group, OnServerHello passes the stored pair to RebuildForRetry.
Result<Bytes> ClientHandshake::RetryPublicKey(std::uint16_t group) {
  for (const auto& k : retryShares_)
    if (k.group == group) return k.publicKey;
  auto fresh = GenerateShare(group, rnd_);
  if (!fresh) return Unexpected(fresh.error());
  retryShares_.push_back(std::move(*fresh));
  return retryShares_.back().publicKey;
}

void ClientHandshake::Start() {
  state_ = State::kServerHello;
  events_.push_back({Event::kSend, Level::kInitial, hello_.raw});
  if (early_ == EarlyData::kOffered) {
    const auto suite = *tls13::SuiteByID(offered_.suite);
    // The early write secret depends on the finished hello, binder included. It is queued after
    // the hello, because early data may follow only once the hello is out.
    tls13::KeySchedule ks;
    ks.suite = suite;
    ks.Early(offered_.psk);
    events_.push_back(
        {Event::kWriteSecret, Level::kEarly, ks.ClientEarly(tls13::Hash(suite, hello_.raw))});
  }
}

Result<Bytes> ClientHandshake::ExportKeyingMaterial(ByteView label, ByteView context,
                                                    std::size_t len) const {
  if (state_ != State::kDone || ks_.exporterMaster.empty())
    return Unexpected(Bad("tls: handshake not complete"));
  return tls13::ExportKeyingMaterial(suite_, ks_.exporterMaster, label, context, len);
}

Result<void> ClientHandshake::OnNewSessionTicket(ByteView body) {
  Reader r(body);
  // Each 32-bit field is read as two 16-bit halves, high half first. For example 0x0009 and 0x3a80
  // make 604800 seconds, which is seven days.
  std::uint32_t lifetime = std::uint32_t{r.U16()} << 16;
  lifetime |= r.U16();
  std::uint32_t ageAdd = std::uint32_t{r.U16()} << 16;
  ageAdd |= r.U16();
  auto nonce = r.Prefixed(1);
  auto ticket = r.Prefixed(2);
  auto exts = r.Prefixed(2);
  if (!r.ok || !r.Empty() || ticket.empty())
    return Fail(kAlertDecodeError, "tls: malformed new session ticket");
  std::uint32_t maxEarly = 0;
  for (Reader e(exts); !e.Empty();) {
    auto t = e.U16();
    Reader x(e.Prefixed(2));
    if (!e.ok) return Fail(kAlertDecodeError, "tls: malformed new session ticket");
    if (t != kExtEarlyData) continue;
    maxEarly = std::uint32_t{x.U16()} << 16;
    maxEarly |= x.U16();
    if (!x.ok || !x.Empty()) return Fail(kAlertDecodeError, "tls: malformed new session ticket");
    // QUIC allows only the unbounded form.
    if (extras_.quic && maxEarly != 0xffffffff) {
      quicViolation_ = true;
      return Fail(kAlertIllegalParameter, "tls: bad max_early_data_size in a QUIC ticket");
    }
  }
  if (lifetime > kMaxTicketLifetime)
    return Fail(kAlertIllegalParameter, "tls: ticket lifetime over seven days");
  // A lifetime of zero means the ticket must not be kept. The test follows the parsing, so a
  // malformed ticket fails even without a session store.
  if (lifetime == 0 || !extras_.sessions) return {};
  ClientSession s;
  s.suite = suite_.id;
  // The nonce gives each ticket of a connection its own PSK from the one resumption master secret,
  // which OnFinished has derived before kDone is reached.
  s.psk = tls13::TicketPSK(suite_, ks_.resumptionMaster, nonce);
  s.ticket.assign(ticket.begin(), ticket.end());
  s.ageAdd = ageAdd;
  s.lifetime = lifetime;
  s.maxEarlyData = maxEarly;
  s.received = extras_.now();
  s.serverName = cfg_.serverName;
  s.alpn = alpn_;
  s.transportParameters = peerParams_;
  extras_.sessions->Put(std::move(s));
  return {};
}

// Takes bytes in any split: whole messages are handled and an incomplete tail waits in pending_
// for the next call. A failure here or in a step sets alert_, after which further calls are
// refused.
Result<void> ClientHandshake::Provide(Level level, ByteView data) {
  if (alert_ != 0) return Unexpected(Bad("tls: handshake already failed"));
  if (state_ == State::kIdle || (state_ == State::kDone && version_ != 0x0304))
    return Fail(kAlertUnexpectedMessage, "tls: unexpected handshake message");
  if (level != level_)
    return Fail(kAlertUnexpectedMessage, "tls: handshake message at the wrong level");
  pending_.insert(pending_.end(), data.begin(), data.end());
  std::size_t off = 0;
  while (pending_.size() - off >= 4) {
    const std::uint8_t* m = pending_.data() + off;
    // The length is 24 bits, high byte first: 00 01 2c is 300, and the message then takes 304
    // bytes with its header. An oversized length is refused from the header alone, without waiting
    // for the body.
    std::size_t len = std::size_t{m[1]} << 16 | std::size_t{m[2]} << 8 | m[3];
    if (len > kMaxCertificateList + 1024)
      return Fail(kAlertDecodeError, "tls: handshake message too big");
    if (pending_.size() - off - 4 < len) break;
    const Level before = level_;
    const bool wasDone = state_ == State::kDone;
    // Both views point into pending_, so no step may change that buffer while it runs, and bytes
    // needed later must be copied.
    auto r = Handle(m[0], ByteView(m + 4, len), ByteView(m, 4 + len));
    if (!r) {
      if (alert_ == 0) {
        // The first match wins, so the order matters: "tls: malformed certificate message" also
        // contains "certificate" but ends as a decode error. Rewording an error text can change
        // the alert.
        auto msg = r.error().Message();
        alert_ = msg.find("malformed") != std::string::npos     ? kAlertDecodeError
                 : msg.find("unexpected") != std::string::npos  ? kAlertUnexpectedMessage
                 : msg.find("certificate") != std::string::npos ? kAlertBadCertificate
                 : msg.find("unsupported") != std::string::npos ? kAlertIllegalParameter
                 : msg.find("invalid") != std::string::npos     ? kAlertDecryptError
                                                                : kAlertHandshakeFailure;
      }
      return r;
    }
    off += 4 + len;
    // A key change must fall on a record boundary: nothing may follow in the same bytes.
    if (level_ != before && off != pending_.size())
      return Fail(kAlertUnexpectedMessage, "tls: handshake bytes span a key change");
    // wasDone lets several tickets in a row pass in one call, while bytes that follow the message
    // completing the handshake are refused.
    if (state_ == State::kDone && !wasDone && off != pending_.size())
      return Fail(kAlertUnexpectedMessage, "tls: unexpected handshake message");
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
  return {};
}

// A type that does not fit state_ breaks out to the error at the bottom. Whether `whole` is
// appended before or after the work depends on whether the hash needed there includes the message
// itself.
Result<void> ClientHandshake::Handle(std::uint8_t type, ByteView body, ByteView whole) {
  switch (state_) {
    case State::kCertificate12:
      if (type != tls13::kCertificate) break;
      Append(whole);
      {
        Reader r(body);
        auto list = r.Prefixed(3);
        if (!r.ok || !r.Empty()) return Unexpected(Bad("tls: malformed certificate message"));
        if (auto t = TakeCertificates(list, false); !t) return t;
      }
      state_ = State::kKeyExchange12;
      return {};
    case State::kKeyExchange12:
      if (type == 22 && !sawStatus_) {  // CertificateStatus (stapled OCSP): not checked
        sawStatus_ = true;
        Append(whole);
        return {};
      }
      if (type != 12) break;
      if (auto k = OnServerKeyExchange12(body); !k) return k;
      Append(whole);
      state_ = State::kHelloDone12;
      return {};
    case State::kHelloDone12:
      if (type == kCertificateRequest && !certRequested_) {
        Reader r(body);
        r.Prefixed(1);
        r.Prefixed(2);
        r.Prefixed(2);
        if (!r.ok || !r.Empty()) return Unexpected(Bad("tls: malformed certificate request"));
        certRequested_ = true;
        Append(whole);
        return {};
      }
      if (type != 14) break;
      if (!body.empty()) return Unexpected(Bad("tls: malformed server hello done"));
      Append(whole);
      return OnServerHelloDone12();
    case State::kChangeCipherSpec12:
      if (type != 4 || sawTicket_) break;  // NewSessionTicket: no resumption here
      sawTicket_ = true;
      // The server's Finished covers the ticket, so it belongs in the transcript although its
      // content is not used.
      Append(whole);
      return {};
    case State::kFinished12:
      if (type != tls13::kFinished) break;
      return OnFinished12(body, whole);
    case State::kServerHello:
      if (type != tls13::kServerHello) break;
      return OnServerHello(body, whole);
    case State::kEncryptedExtensions:
      if (type != tls13::kEncryptedExtensions) break;
      Append(whole);
      return OnEncryptedExtensions(body);
    case State::kCertificate:
      if (type == kCertificateRequest && !certRequested_) {
        Reader r(body);
        r.Prefixed(1);
        r.Prefixed(2);
        if (!r.ok || !r.Empty()) return Unexpected(Bad("tls: malformed certificate request"));
        certRequested_ = true;
        Append(whole);
        return {};
      }
      if (type == tls13::kCertificate) {
        Append(whole);
        return OnCertificate(body);
      }
      if (type == kCompressedCertificate) {
        // The transcript takes the message as it was sent, still compressed, so the steps that
        // unpack it must not append again.
        Append(whole);
        return OnCompressedCertificate(body);
      }
      break;
    case State::kVerify:
      if (type != tls13::kCertificateVerify) break;
      {
        // The signature is over the transcript before this message, so the append has to wait
        // until the check has taken its hash.
        auto r = OnCertificateVerify(body);
        Append(whole);
        return r;
      }
    case State::kFinished:
      if (type != tls13::kFinished) break;
      return OnFinished(body, whole);
    case State::kDone:
      // KeyUpdate has no place in QUIC; over records the record layer takes it.
      if (type != tls13::kNewSessionTicket) break;
      return OnNewSessionTicket(body);
    default:
      break;
  }
  return Unexpected(Errorf("tls: unexpected handshake message of type %d", int{type}));
}

// Serves three cases: a HelloRetryRequest, a TLS 1.3 hello and a TLS 1.2 hello. The extensions are
// parsed first, because supported_versions decides between the protocols. A retry leaves state_ at
// kServerHello, so the second answer comes back through here with retried_ set.
Result<void> ClientHandshake::OnServerHello(ByteView body, ByteView whole) {
  auto bad = [] { return Unexpected(Bad("tls: malformed server hello")); };
  Reader r(body);
  auto legacyVersion = r.U16();
  auto random = r.Take(32);
  auto sid = r.Prefixed(1);
  auto suite = r.U16();
  auto compression = r.U8();
  std::optional<std::uint16_t> version, group, pskIndex;
  ByteView share, cookie, exts;
  bool sawShare = false;
  if (!r.ok) return bad();
  if (!r.Empty()) {
    exts = r.Prefixed(2);
    if (!r.ok || !r.Empty()) return bad();
    std::vector<std::uint16_t> seen;
    for (Reader e(exts); !e.Empty();) {
      auto t = e.U16();
      auto b = e.Prefixed(2);
      if (!e.ok) return bad();
      if (Offered(seen, t)) return Unexpected(Bad("tls: server hello repeats an extension"));
      seen.push_back(t);
      Reader x(b);
      if (t == kExtSupportedVersions) {
        version = x.U16();
      } else if (t == kExtKeyShare) {
        sawShare = true;
        group = x.U16();
        // A HelloRetryRequest names the group alone, while a real server hello adds its key. An
        // empty share tells the two forms apart further down.
        if (!x.Empty()) share = x.Prefixed(2);
      } else if (t == 44) {  // cookie
        cookie = x.Prefixed(2);
        if (cookie.empty()) return bad();
      } else if (t == kExtPreSharedKey) {
        pskIndex = x.U16();
      } else {
        continue;
      }
      if (!x.ok || !x.Empty()) return bad();
    }
  }
  // A HelloRetryRequest has the same message type as a server hello and is known only by this
  // fixed random value.
  const bool retry = std::memcmp(random.data(), kHelloRetryRandom, 32) == 0;
  if (!retry) serverRandom_.assign(random.begin(), random.end());
  if (!version) {
    // No supported_versions: the server speaks an older protocol.
    // An empty version list is a TLS 1.2-only hello.
    if (legacyVersion != 0x0303 || (!tmpl_.versions.empty() && !Offered(tmpl_.versions, 0x0303)))
      return Unexpected(
          Errorf("tls: server selected unsupported protocol version %x", int{legacyVersion}));
    if (compression != 0)
      return Unexpected(Bad("tls: server selected unsupported compression format"));
    return OnServerHello12(suite, random, exts, whole);
  }
  if (*version != 0x0304)
    return Unexpected(
        Errorf("tls: server selected unsupported protocol version %x", int{*version}));
  // The byte before sessionIDOffset is the length of the id in the hello, so an id written by
  // SetSessionID is the one compared.
  ByteView ourSID(hello_.raw.data() + hello_.sessionIDOffset,
                  hello_.raw[hello_.sessionIDOffset - 1]);
  if (sid.size() != ourSID.size() || !std::equal(sid.begin(), sid.end(), ourSID.begin()))
    return Unexpected(Bad("tls: server did not echo the legacy session ID"));
  if (compression != 0)
    return Unexpected(Bad("tls: server selected unsupported compression format"));
  auto s = tls13::SuiteByID(suite);
  if (!s || !Offered(hello_.suites, suite))
    return Unexpected(
        Errorf("tls: server chose an unconfigured cipher suite %s", SuiteName(suite)));
  if (retried_ && suite != suite_.id)
    return Unexpected(Bad("tls: server changed cipher suite after a HelloRetryRequest"));
  suite_ = *s;

  if (retry) {
    if (retried_) return Unexpected(Bad("tls: server sent two HelloRetryRequest messages"));
    if (!group || !share.empty()) return bad();
    bool offered = Offered(tmpl_.groups, *group) && *group != kGrease;
    bool had = std::any_of(hello_.shares.begin(), hello_.shares.end(),
                           [&](const KeyShare& k) { return k.group == *group; });
    if (!offered || had) return Unexpected(Bad("tls: server selected unsupported group"));
    retried_ = true;
    // The first hello enters the transcript as a synthetic message_hash.
    auto h1 = tls13::Hash(suite_, hello_.raw);
    transcript_.clear();
    // With SHA-256 this writes fe 00 00 20 and then the 32 hash bytes. The hash is taken above,
    // while hello_.raw still holds the first hello.
    tls13::PutU8(transcript_, 254);
    tls13::PutU24(transcript_, static_cast<std::uint32_t>(h1.size()));
    tls13::PutBytes(transcript_, h1);
    Append(whole);
    std::optional<KeyShare> kept;
    // A pair already handed out by RetryPublicKey is used again, so the second hello can carry the
    // key the caller was given.
    for (auto& k : retryShares_)
      if (k.group == *group) kept = std::move(k);
    retryShares_.clear();
    auto h2 = RebuildForRetry(hello_, *group, cookie, rnd_, std::move(kept));
    if (!h2) return Unexpected(h2.error());
    hello_.raw = std::move(h2->raw);
    hello_.extensions = std::move(h2->extensions);
    hello_.shares = std::move(h2->shares);
    if (offering_) {
      // No early data in a second hello; the PSK stays when its hash fits the suite.
      if (early_ == EarlyData::kOffered) early_ = EarlyData::kRejected;
      auto parts = SplitHello(hello_.raw);
      DropExtension(parts, kExtEarlyData);
      if (tls13::SuiteByID(offered_.suite)->md != suite_.md) {
        DropExtension(parts, kExtPreSharedKey);
        offering_ = false;
      }
      hello_.raw = JoinHello(parts);
      hello_.extensions.clear();
      for (const auto& e : parts.exts) hello_.extensions.push_back(e.first);
      // Needs transcript_ to end with the retry message, so the second hello is appended only once
      // its binder is in place.
      if (offering_) WriteBinder();
    }
    Append(hello_.raw);
    events_.push_back({Event::kSend, Level::kInitial, hello_.raw});
    return {};
  }
  if (!sawShare || !group || share.empty())
    return Unexpected(Bad("tls: server did not send a key share"));
  const KeyShare* mine = nullptr;
  for (const auto& k : hello_.shares)
    if (k.group == *group) mine = &k;
  if (!mine) return Unexpected(Bad("tls: server selected unsupported group"));
  auto secret = SharedSecret(*mine, share);
  if (!secret) return Unexpected(secret.error());
  if (pskIndex) {
    if (!offering_ || *pskIndex != 0)
      return Fail(kAlertIllegalParameter, "tls: server selected a PSK not offered");
    // A PSK is tied to its ticket's hash and not to the full suite: another suite is accepted for
    // resumption if both use the same digest.
    if (tls13::SuiteByID(offered_.suite)->md != suite_.md)
      return Fail(kAlertIllegalParameter, "tls: server resumed with a suite of another hash");
    resumed_ = true;
  }
  // Early data is encrypted from the PSK, so a server that did not take the PSK cannot have read
  // it.
  if (!resumed_ && early_ == EarlyData::kOffered) early_ = EarlyData::kRejected;
  // The first hello was held back until now because a retry replaces it in the transcript with its
  // hash. After a retry the second hello is already there.
  if (!retried_) Append(hello_.raw);
  Append(whole);
  ks_ = tls13::KeySchedule();
  ks_.suite = suite_;
  if (resumed_) ks_.Early(offered_.psk);
  // Both hellos must be in the transcript by now, as the handshake secrets are bound to them. The
  // shared secret is wiped right after this, its last use.
  ks_.Handshake(*secret, TranscriptHash());
  OPENSSL_cleanse(secret->data(), secret->size());
  level_ = Level::kHandshake;
  // Only reading switches here. The write secret is queued in OnFinished, after EndOfEarlyData,
  // which still goes out at the early level.
  events_.push_back({Event::kReadSecret, Level::kHandshake, ks_.serverHandshake});
  state_ = State::kEncryptedExtensions;
  return {};
}

Result<void> ClientHandshake::OnEncryptedExtensions(ByteView body) {
  auto bad = [] { return Unexpected(Bad("tls: malformed encrypted extensions")); };
  bool sawParams = false;
  Reader r(body);
  auto exts = r.Prefixed(2);
  if (!r.ok || !r.Empty()) return bad();
  for (Reader e(exts); !e.Empty();) {
    auto t = e.U16();
    auto b = e.Prefixed(2);
    if (!e.ok) return bad();
    if (t == kExtEarlyData) {
      // A repeated extension fails here too, since early_ is then already kAccepted.
      if (early_ != EarlyData::kOffered || !b.empty())
        return Fail(kAlertUnsupportedExtension, "tls: server accepted early data not offered");
      early_ = EarlyData::kAccepted;
      continue;
    }
    if (t == kExtQuicTransportParameters) {
      if (!extras_.quic)
        return Fail(kAlertUnsupportedExtension, "tls: server sent an unsolicited extension");
      peerParams_.assign(b.begin(), b.end());
      sawParams = true;
      continue;
    }
    if (t != kExtALPN) continue;
    Reader x(b);
    // The server's list must hold exactly one name: "h2" arrives as 00 03 02 68 32, a list of 3
    // bytes with a name of 2.
    Reader list(x.Prefixed(2));
    auto proto = list.Prefixed(1);
    if (!x.ok || !x.Empty() || !list.ok || !list.Empty() || proto.empty()) return bad();
    alpn_.assign(proto.begin(), proto.end());
    if (std::find(tmpl_.alpn.begin(), tmpl_.alpn.end(), alpn_) == tmpl_.alpn.end())
      return Fail(kAlertIllegalParameter, "tls: server selected unadvertised ALPN protocol");
  }
  if (early_ == EarlyData::kOffered) early_ = EarlyData::kRejected;
  // Accepted 0-RTT data was written for the ticket's suite and protocol.
  if (early_ == EarlyData::kAccepted && (suite_.id != offered_.suite || alpn_ != offered_.alpn))
    return Fail(kAlertIllegalParameter, "tls: server accepted early data under other parameters");
  if (extras_.quic && alpn_.empty())
    return Fail(kAlertNoApplicationProtocol, "tls: server did not select an application protocol");
  if (extras_.quic && !sawParams)
    return Fail(kAlertMissingExtension, "tls: server sent no QUIC transport parameters");
  // A resumed handshake proves the server by the PSK: Finished comes next.
  state_ = resumed_ ? State::kFinished : State::kCertificate;
  return {};
}

Result<void> ClientHandshake::OnCompressedCertificate(ByteView body) {
  Reader r(body);
  auto alg = r.U16();
  auto len = r.U24();
  auto data = r.Prefixed(3);
  // The claimed size is checked before Decompress allocates that many bytes.
  if (!r.ok || !r.Empty() || len == 0 || len > kMaxCertificateList)
    return Unexpected(Bad("tls: malformed compressed certificate"));
  if (!Offered(tmpl_.certCompression, alg))
    return Unexpected(Bad("tls: server used a certificate compression not offered"));
  auto plain = Decompress(alg, data, len);
  if (!plain) return Unexpected(plain.error());
  return OnCertificate(*plain);
}

Result<void> ClientHandshake::OnCertificate(ByteView body) {
  auto bad = [] { return Unexpected(Bad("tls: malformed certificate message")); };
  Reader r(body);
  auto context = r.Prefixed(1);
  auto list = r.Prefixed(3);
  if (!r.ok || !r.Empty() || !context.empty()) return bad();
  if (auto t = TakeCertificates(list, true); !t) return t;
  state_ = State::kVerify;
  return {};
}

Result<void> ClientHandshake::TakeCertificates(ByteView list, bool withExtensions) {
  auto bad = [] { return Unexpected(Bad("tls: malformed certificate message")); };
  for (Reader e(list); !e.Empty();) {
    auto der = e.Prefixed(3);
    // In TLS 1.3 an extension block follows each certificate. It is read past without a look at
    // its content; left in place, it would be taken for the next certificate.
    if (withExtensions) e.Prefixed(2);
    if (!e.ok || der.empty()) return bad();
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed, so p must end at the entry's last byte or there is
    // trailing data. X509_free accepts null, which covers a failed parse.
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      ERR_clear_error();
      return Unexpected(Bad("tls: failed to parse certificate from server"));
    }
    certs_.push_back(x);
  }
  if (certs_.empty()) return Unexpected(Bad("tls: received empty certificates message"));
  // A verifyConnection hook replaces VerifyCertificates instead of adding to it. Its result goes
  // into keyProof_, which lets OnCertificateVerify accept Ed25519 (0x0807) even if the hello did
  // not list it.
  if (cfg_.verifyConnection) {
    auto v = cfg_.verifyConnection(certs_);
    if (!v) return Unexpected(v.error());
    keyProof_ = *v;
  } else if (auto v = VerifyCertificates(cfg_, certs_); !v) {
    alert_ = kAlertBadCertificate;
    return Unexpected(v.error());
  }
  return {};
}

Result<void> ClientHandshake::OnCertificateVerify(ByteView body) {
  Reader r(body);
  auto scheme = r.U16();
  auto sig = r.Prefixed(2);
  if (!r.ok || !r.Empty() || sig.empty())
    return Unexpected(Bad("tls: malformed certificate verify"));
  auto info = Scheme(scheme);
  bool listed = Offered(tmpl_.sigAlgs, scheme) || (keyProof_ && scheme == 0x0807);
  // A hello may list PKCS#1 v1.5 schemes for the sake of TLS 1.2, yet TLS 1.3 forbids them for
  // this signature, so being listed is not enough.
  if (!info || !listed || Pkcs1(scheme))
    return Unexpected(Bad("tls: certificate used with invalid signature algorithm"));
  // Borrowed from the leaf and not to be freed. TakeCertificates has made sure that certs_ is not
  // empty.
  EVP_PKEY* key = X509_get0_pubkey(certs_[0]);
  int type = key ? EVP_PKEY_get_base_id(key) : 0;
  bool keyFits = type == info->keyType || (info->keyType == EVP_PKEY_RSA && type == EVP_PKEY_RSA);
  if (!keyFits) return Unexpected(Bad("tls: certificate used with invalid signature algorithm"));
  if (!VerifySignature(key, *info, ServerVerifyContent(TranscriptHash()), sig))
    return Fail(kAlertDecryptError, "tls: invalid signature by the server certificate");
  state_ = State::kFinished;
  return {};
}

// The order of appends sets what each value covers. The server MAC is checked before its message
// is appended, the application secrets are taken after it, the client MAC after EndOfEarlyData and
// the empty certificate, and the resumption secret after the client's own Finished.
Result<void> ClientHandshake::OnFinished(ByteView body, ByteView whole) {
  auto want = tls13::FinishedMAC(suite_, ks_.serverHandshake, TranscriptHash());
  if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0)
    return Fail(kAlertDecryptError, "tls: invalid server finished hash");
  Append(whole);
  ks_.Application(TranscriptHash());
  Bytes flight;
  // QUIC has no EndOfEarlyData message. Over records it goes out under the early keys, so it is
  // queued before the handshake write secret.
  if (early_ == EarlyData::kAccepted && !extras_.quic) {
    Bytes eoed;
    tls13::PutHandshake(eoed, tls13::kEndOfEarlyData, {});
    Append(eoed);
    events_.push_back({Event::kSend, Level::kEarly, std::move(eoed)});
  }
  events_.push_back({Event::kWriteSecret, Level::kHandshake, ks_.clientHandshake});
  if (certRequested_) {
    // No client certificate: an empty list.
    Bytes cert = {0, 0, 0, 0};
    auto at = flight.size();
    tls13::PutHandshake(flight, tls13::kCertificate, cert);
    Append(ByteView(flight).subspan(at));
  }
  auto fin = tls13::FinishedMAC(suite_, ks_.clientHandshake, TranscriptHash());
  auto at = flight.size();
  tls13::PutHandshake(flight, tls13::kFinished, fin);
  Append(ByteView(flight).subspan(at));
  ks_.Resumption(TranscriptHash());
  events_.push_back({Event::kSend, Level::kHandshake, std::move(flight)});
  events_.push_back({Event::kWriteSecret, Level::kApplication, ks_.clientApp});
  events_.push_back({Event::kReadSecret, Level::kApplication, ks_.serverApp});
  level_ = Level::kApplication;
  state_ = State::kDone;
  return {};
}

// ---- TLS 1.2 ----

Result<void> ClientHandshake::OnServerHello12(std::uint16_t suite, ByteView random, ByteView exts,
                                              ByteView whole) {
  auto bad = [] { return Unexpected(Bad("tls: malformed server hello")); };
  if (!Offered(hello_.suites, suite))
    return Unexpected(
        Errorf("tls: server chose an unconfigured cipher suite %s", SuiteName(suite)));
  auto s = tls13::Tls12SuiteByID(suite);
  if (!s)
    return Unexpected(
        Errorf("tls: server selected TLS 1.2 with %s, which this client does not "
               "complete",
               SuiteName(suite)));
  // A TLS 1.3 server that was made to answer with TLS 1.2 says so in its random.
  static constexpr std::uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  // The mark sits in the last 8 of the 32 random bytes. It counts only if TLS 1.3 was offered,
  // since a TLS 1.2-only hello may rightly meet it.
  if (Offered(tmpl_.versions, 0x0304) && std::memcmp(random.data() + 24, kDowngrade12, 8) == 0)
    return Unexpected(
        Bad("tls: downgrade attempt detected, possibly due to a MitM attack or a "
            "broken middlebox"));
  bool ems = false;
  for (Reader e(exts); !e.Empty();) {
    auto t = e.U16();
    auto b = e.Prefixed(2);
    if (!e.ok) return bad();
    // The server may only answer extensions the hello carried, which is why hello_.extensions is
    // refreshed whenever the hello is rebuilt.
    if (!Offered(hello_.extensions, t))
      return Unexpected(Bad("tls: server sent an unsolicited extension"));
    Reader x(b);
    if (t == kExtExtendedMasterSecret) {
      if (!b.empty()) return bad();
      ems = true;
    } else if (t == kExtRenegotiationInfo) {
      if (b.size() != 1 || b[0] != 0)
        return Unexpected(Bad("tls: initial handshake had non-empty renegotiation extension"));
    } else if (t == kExtALPN) {
      Reader list(x.Prefixed(2));
      auto proto = list.Prefixed(1);
      if (!x.ok || !x.Empty() || !list.ok || !list.Empty() || proto.empty()) return bad();
      alpn_.assign(proto.begin(), proto.end());
      if (std::find(tmpl_.alpn.begin(), tmpl_.alpn.end(), alpn_) == tmpl_.alpn.end())
        return Unexpected(Bad("tls: server selected unadvertised ALPN protocol"));
    }
  }
  // Without it the master secret is not bound to this handshake (triple handshake).
  if (!ems) return Unexpected(Bad("tls: server did not negotiate extended master secret"));
  version_ = 0x0303;
  suite_ = *s;
  serverRandom_.assign(random.begin(), random.end());
  Append(hello_.raw);
  Append(whole);
  state_ = State::kCertificate12;
  return {};
}

Result<void> ClientHandshake::OnServerKeyExchange12(ByteView body) {
  Reader r(body);
  auto curveType = r.U8();
  auto group = r.U16();
  auto point = r.Prefixed(1);
  // The signature covers curve type (1 byte), group (2), point length (1) and the point: 36 bytes
  // for a 32-byte X25519 point. The min keeps first() in range, because the parse result is
  // checked only afterwards.
  ByteView params = body.first(std::min<std::size_t>(body.size(), 4 + point.size()));
  auto scheme = r.U16();
  auto sig = r.Prefixed(2);
  if (!r.ok || !r.Empty() || curveType != 3 || point.empty() || sig.empty())
    return Unexpected(Bad("tls: malformed server key exchange"));
  if (!Offered(tmpl_.groups, group) || (group != kX25519 && group != kP256 && group != kP384))
    return Unexpected(Bad("tls: server selected unsupported curve"));
  auto info = Scheme(scheme);
  if (!info || !Offered(tmpl_.sigAlgs, scheme))
    return Unexpected(Bad("tls: certificate used with invalid signature algorithm"));
  EVP_PKEY* key = X509_get0_pubkey(certs_[0]);
  int type = key ? EVP_PKEY_get_base_id(key) : 0;
  bool suiteFits = suite_.ecdsa ? (type == EVP_PKEY_EC || type == EVP_PKEY_ED25519)
                                : (type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS);
  if (!suiteFits) return Unexpected(Bad("tls: server's certificate does not fit the cipher suite"));
  if (type != info->keyType)
    return Unexpected(Bad("tls: certificate used with invalid signature algorithm"));
  Bytes content;
  tls13::PutBytes(content, hello_.Random());
  tls13::PutBytes(content, serverRandom_);
  tls13::PutBytes(content, params);
  if (!VerifySignature(key, *info, content, sig))
    return Unexpected(Bad("tls: invalid signature by the server certificate"));
  const KeyShare* mine = nullptr;
  for (const auto& k : hello_.shares)
    if (k.group == group) mine = &k;
  if (!mine && share12_.key && share12_.group == group) mine = &share12_;  // drawn earlier
  if (!mine) {
    auto fresh = GenerateShare(group, rnd_);
    if (!fresh) return Unexpected(fresh.error());
    share12_ = std::move(*fresh);
    mine = &share12_;
  }
  auto secret = SharedSecret(*mine, point);
  if (!secret) return Unexpected(secret.error());
  premaster_ = std::move(*secret);
  clientPublic_ = mine->publicKey;
  return {};
}

// Finishes the client's sending side in one step. The key exchange flight goes out in the clear,
// then the write keys are queued, and Finished is the first message protected by them.
Result<void> ClientHandshake::OnServerHelloDone12() {
  Bytes flight;
  if (certRequested_) {
    // No client certificate: an empty list.
    const std::uint8_t empty[] = {0, 0, 0};
    tls13::PutHandshake(flight, tls13::kCertificate, empty);
  }
  Bytes cke;
  tls13::PutU8(cke, static_cast<std::uint8_t>(clientPublic_.size()));
  tls13::PutBytes(cke, clientPublic_);
  tls13::PutHandshake(flight, 16, cke);
  Append(flight);
  // The extended master secret hashes the transcript through ClientKeyExchange, so the flight must
  // be appended first and Finished must not be there yet.
  master_ = tls13::Prf12(suite_.md, premaster_, "extended master secret", TranscriptHash(), 48);
  OPENSSL_cleanse(premaster_.data(), premaster_.size());
  premaster_.clear();
  const std::size_t ivLen = suite_.chacha ? 12 : 4;
  // Key expansion puts the server random first, the reverse of the order in the signed key
  // exchange content.
  Bytes seed = serverRandom_;
  tls13::PutBytes(seed, hello_.Random());
  // The block is client key, server key, client IV, server IV. With a 16-byte key and a 4-byte IV
  // it has 2 * (16 + 4) = 40 bytes: keys at 0 and 16, IVs at 32 and 36. Each side's event carries
  // its key and IV joined, here 20 bytes.
  auto block = tls13::Prf12(suite_.md, master_, "key expansion", seed, 2 * (suite_.keyLen + ivLen));
  const std::size_t k = suite_.keyLen;
  Bytes clientKeys(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(k));
  clientKeys.insert(clientKeys.end(), block.begin() + static_cast<std::ptrdiff_t>(2 * k),
                    block.begin() + static_cast<std::ptrdiff_t>(2 * k + ivLen));
  serverKeys_.assign(block.begin() + static_cast<std::ptrdiff_t>(k),
                     block.begin() + static_cast<std::ptrdiff_t>(2 * k));
  serverKeys_.insert(serverKeys_.end(), block.begin() + static_cast<std::ptrdiff_t>(2 * k + ivLen),
                     block.end());
  OPENSSL_cleanse(block.data(), block.size());
  auto verify = tls13::Prf12(suite_.md, master_, "client finished", TranscriptHash(), 12);
  Bytes fin;
  tls13::PutHandshake(fin, tls13::kFinished, verify);
  // The server's Finished covers the client's, so this must be in the transcript before
  // OnFinished12 computes its value.
  Append(fin);
  events_.push_back({Event::kSend, Level::kInitial, std::move(flight)});
  events_.push_back({Event::kWriteSecret, Level::kHandshake, std::move(clientKeys)});
  events_.push_back({Event::kSend, Level::kHandshake, std::move(fin)});
  state_ = State::kChangeCipherSpec12;
  return {};
}

// ChangeCipherSpec is a record of its own and not a handshake message, so it does not come through
// Provide. Leftover bytes in pending_ would mean a message split across the key change, which is
// refused. From here Provide takes only kHandshake input.
Result<void> ClientHandshake::ChangeCipherSpec() {
  if (state_ != State::kChangeCipherSpec12 || !pending_.empty())
    return Unexpected(Bad("tls: unexpected ChangeCipherSpec"));
  events_.push_back({Event::kReadSecret, Level::kHandshake, std::move(serverKeys_)});
  serverKeys_.clear();
  level_ = Level::kHandshake;
  state_ = State::kFinished12;
  return {};
}

Result<void> ClientHandshake::OnFinished12(ByteView body, ByteView whole) {
  // The transcript now ends with the client's Finished or, if the server sent one, its session
  // ticket; the message being checked is not yet in it.
  auto want = tls13::Prf12(suite_.md, master_, "server finished", TranscriptHash(), 12);
  if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0)
    return Unexpected(Bad("tls: invalid server finished hash"));
  Append(whole);
  OPENSSL_cleanse(master_.data(), master_.size());
  state_ = State::kDone;
  return {};
}

}  // namespace veyra::component::tls
