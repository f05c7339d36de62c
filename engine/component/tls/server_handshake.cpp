/*
 * Turns a client's handshake bytes into TLS 1.3 server messages and secrets, doing no network I/O
 * itself. Provide cuts the bytes into messages and Handle routes them by state: a ClientHello
 * leads to a single retry or to the whole server flight, an end of early data switches the read
 * key, and the client's Finished completes the handshake and issues tickets. Results queue in
 * events_, and the caller must apply them in order. The steps share one running transcript, so
 * each Append has to stay in place between the hashes taken around it.
 */
#include "engine/component/tls/server_handshake.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/common/tls13/hello.h"

namespace veyra::component::tls {

using tls13::PutBytes;
using tls13::PutU16;
using tls13::PutU24;
using tls13::PutU8;
using tls13::Reader;

namespace {

// Fills the random field of a HelloRetryRequest, which is sent with the ServerHello message type
// and layout, so this value is how a client tells the two apart.
constexpr std::uint8_t kHelloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
// Limits the body alone; the 4-byte message header comes on top.
constexpr std::size_t kMaxMessage = 1 << 16;
// How far the client's idea of a ticket's age may stray from ours for 0-RTT.
constexpr std::int64_t kAgeWindowMs = 10'000;

template <class T>
bool Has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The high half is read in its own statement because the operands of | have no fixed evaluation
// order, and two reads in one expression could swap the halves.
std::uint32_t U32(Reader& r) {
  std::uint32_t hi = r.U16();
  return hi << 16 | r.U16();
}

void PutU32(Bytes& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v));
}

// The length field has 16 bits, so the body must stay below 65536 bytes.
void PutExt(Bytes& out, std::uint16_t type, ByteView body) {
  PutU16(out, type);
  PutU16(out, static_cast<std::uint16_t>(body.size()));
  PutBytes(out, body);
}

// Reads a list whose length prefix must cover the rest of b exactly, so 00 04 04 03 08 04 with
// lenBytes 2 gives 0x0403 and 0x0804. ok is only ever cleared, which lets one flag serve several
// calls. A well-formed empty list leaves ok alone, so callers check for emptiness themselves.
std::vector<std::uint16_t> List16(ByteView b, int lenBytes, bool& ok) {
  Reader r(b);
  auto list = r.Prefixed(lenBytes);
  std::vector<std::uint16_t> out;
  if (!r.ok || !r.Empty() || list.size() % 2 != 0) ok = false;
  for (Reader l(list); ok && !l.Empty();) out.push_back(l.U16());
  return out;
}

// The scheme our key signs with among those the client lists; 0 when none fits.
std::uint16_t PickScheme(EVP_PKEY* key, const std::vector<std::uint16_t>& offered) {
  // Our order decides, not the client's: an RSA key facing the offer 0x0806, 0x0804 signs with
  // 0x0804. An EC key has a single candidate, set by its size in bits.
  std::vector<std::uint16_t> ours;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      int bits = EVP_PKEY_get_bits(key);
      ours = {std::uint16_t(bits == 256 ? 0x0403 : bits == 384 ? 0x0503 : 0x0603)};
      break;
    }
    case EVP_PKEY_ED25519:
      ours = {0x0807};
      break;
    case EVP_PKEY_RSA:
      ours = {0x0804, 0x0805, 0x0806};
      break;
    case EVP_PKEY_RSA_PSS:
      ours = {0x0809, 0x080a, 0x080b};
      break;
    default:
      break;
  }
  for (auto s : ours)
    if (Has(offered, s)) return s;
  return 0;
}

// Returns nothing on failure. The one-shot EVP_DigestSign is used because Ed25519 has no update
// and final steps.
std::optional<Bytes> Sign(EVP_PKEY* key, std::uint16_t scheme, ByteView content) {
  auto info = Scheme(scheme);
  if (!info) return std::nullopt;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md && EVP_DigestSignInit(md, &pctx, info->md, nullptr, key) == 1;
  if (ok && info->pss) {
    // TLS 1.3 wants a PSS salt as long as the digest, so the length is set rather than left to the
    // library's default.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  std::size_t n = 0;
  // The first call, without a buffer, only reports the largest possible size. The second writes
  // the signature and sets n to its true length, which can be smaller for ECDSA, hence the resize
  // at the end.
  ok = ok && EVP_DigestSign(md, nullptr, &n, content.data(), content.size()) == 1;
  Bytes sig(n);
  ok = ok && EVP_DigestSign(md, sig.data(), &n, content.data(), content.size()) == 1;
  EVP_MD_CTX_free(md);
  // OpenSSL keeps errors in a per-thread queue; leftovers from here could be mistaken for the
  // failure of a later call.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  sig.resize(n);
  return sig;
}

std::int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- credentials ----

Credential::Credential(std::vector<X509*> chain, EVP_PKEY* key)
    : chain_(std::move(chain)), key_(key) {}

// Owns the certificates and the key, so neither may be freed by whoever passed them in. Both free
// functions accept null, which covers a credential built without a key.
Credential::~Credential() {
  for (auto* x : chain_) X509_free(x);
  EVP_PKEY_free(key_);
}

// The first certificate must be the one the key belongs to; the others follow in the order they
// are sent to the client.
Result<std::shared_ptr<Credential>> Credential::FromPEM(std::string_view certs,
                                                        std::string_view key) {
  std::vector<X509*> chain;
  BIO* b = BIO_new_mem_buf(certs.data(), static_cast<int>(certs.size()));
  // Reading stops at the first block that does not parse, normally the end of the text. That end
  // also leaves an error in OpenSSL's queue, cleared below.
  while (X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr)
    chain.push_back(x);
  BIO_free(b);
  b = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  ERR_clear_error();
  // Built before the checks so that the destructor frees the chain and the key on each error
  // return.
  auto out = std::make_shared<Credential>(std::move(chain), k);
  if (out->chain_.empty()) return Unexpected(Error::New("tls: no certificate in the chain"));
  if (!k) return Unexpected(Error::New("tls: no private key"));
  if (X509_check_private_key(out->chain_[0], k) != 1) {
    ERR_clear_error();
    return Unexpected(Error::New("tls: private key does not match the certificate"));
  }
  // The list holds one scheme for each kind of key PickScheme knows, so 0 means the key's type has
  // no scheme at all.
  if (PickScheme(k, {0x0403, 0x0503, 0x0603, 0x0807, 0x0804, 0x0809}) == 0)
    return Unexpected(Error::New("tls: unsupported private key type"));
  return out;
}

// An empty file is not a read error here: it gives an empty string, and FromPEM then reports the
// missing certificate or key.
Result<std::shared_ptr<Credential>> Credential::FromFiles(const std::string& certFile,
                                                          const std::string& keyFile) {
  auto slurp = [](const std::string& p) -> std::optional<std::string> {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  auto c = slurp(certFile);
  auto k = slurp(keyFile);
  if (!c) return Unexpected(Error::New("tls: cannot read " + certFile));
  if (!k) return Unexpected(Error::New("tls: cannot read " + keyFile));
  return FromPEM(*c, *k);
}

// ---- handshake ----

ServerHandshake::ServerHandshake(ServerConfig cfg, RandomSource rnd)
    : cfg_(std::move(cfg)), rnd_(std::move(rnd)) {}

ServerHandshake::~ServerHandshake() = default;

// Storing the alert also locks the handshake, because Provide refuses further input once alert_ is
// nonzero. The code passed in must therefore not be 0.
Result<void> ServerHandshake::Fail(std::uint8_t alert, const char* what) {
  alert_ = alert;
  return Unexpected(Error::New(what));
}

// Accepts any split of the stream: a message may span several calls, and one call may carry
// several messages. Incomplete bytes wait in pending_ for the next call, which must come at the
// level the handshake currently expects.
Result<void> ServerHandshake::Provide(Level level, ByteView data) {
  if (alert_ != 0) return Unexpected(Error::New("tls: handshake already failed"));
  if (state_ == State::kDone) return Fail(kAlertUnexpectedMessage, "tls: unexpected handshake message");
  if (level != level_) return Fail(kAlertUnexpectedMessage, "tls: handshake message at the wrong level");
  pending_.insert(pending_.end(), data.begin(), data.end());
  std::size_t off = 0;
  while (pending_.size() - off >= 4) {
    const std::uint8_t* m = pending_.data() + off;
    // The length is 24 bits, high byte first, after the type byte: a header 01 00 02 00 announces
    // 512 bytes, so nothing is handled until 516 are there.
    std::size_t len = std::size_t{m[1]} << 16 | std::size_t{m[2]} << 8 | m[3];
    if (len > kMaxMessage) return Fail(kAlertDecodeError, "tls: handshake message too big");
    if (pending_.size() - off - 4 < len) break;
    const Level before = level_;
    // The views point into pending_, so it must not change while Handle runs; handled bytes are
    // erased only after the loop.
    auto r = Handle(m[0], ByteView(m + 4, len), ByteView(m, 4 + len));
    if (!r) return r;
    off += 4 + len;
    // What follows a key change has to arrive under the new key, so no bytes may trail the message
    // that caused it. A retry keeps the level but follows the same rule, as the client cannot
    // answer a request it has not yet seen.
    if ((level_ != before || state_ == State::kDone || state_ == State::kRetryHello) &&
        off != pending_.size())
      return Fail(kAlertUnexpectedMessage, "tls: handshake bytes span a key change");
  }
  if (pending_.size() - off > kMaxMessage + 4)
    return Fail(kAlertDecodeError, "tls: handshake message too big");
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
  return {};
}

// body leaves out the 4-byte header for parsing, while whole includes it because the transcript
// covers headers too.
Result<void> ServerHandshake::Handle(std::uint8_t type, ByteView body, ByteView whole) {
  switch (state_) {
    case State::kHello:
    case State::kRetryHello:
      if (type == tls13::kClientHello) return OnClientHello(whole);
      break;
    case State::kEndOfEarlyData:
      if (type != tls13::kEndOfEarlyData) break;
      if (!body.empty()) return Fail(kAlertDecodeError, "tls: malformed end of early data");
      Append(whole);
      // OnClientHello held this secret back while early data was still arriving under the early
      // key; this message marks the end of that data.
      events_.push_back({Event::kReadSecret, Level::kHandshake, ks_.clientHandshake});
      level_ = Level::kHandshake;
      state_ = State::kFinished;
      return {};
    case State::kFinished:
      if (type == tls13::kFinished) return OnFinished(body, whole);
      break;
    default:
      break;
  }
  return Fail(kAlertUnexpectedMessage, "tls: unexpected handshake message");
}

// Handles the first hello and the one after a retry. All negotiation is done before the
// ServerHello is built, and on failure the alert is set and the state stays as it was.
Result<void> ServerHandshake::OnClientHello(ByteView whole) {
  auto parsed = tls13::ParseClientHello(Bytes(whole.begin(), whole.end()));
  if (!parsed) return Fail(kAlertDecodeError, "tls: malformed client hello");
  const tls13::ClientHello& ch = *parsed;
  const bool second = state_ == State::kRetryHello;
  // TLS 1.3 is offered through supported_versions; the legacy field checked next stays frozen at
  // 0x0303.
  if (!Has(ch.supportedVersions, std::uint16_t{0x0304}))
    return Fail(kAlertProtocolVersion, "tls: client does not offer TLS 1.3");
  if (ch.legacyVersion != 0x0303) return Fail(kAlertProtocolVersion, "tls: bad legacy version");
  if (ch.compressionMethods.size() != 1 || ch.compressionMethods[0] != 0)
    return Fail(kAlertIllegalParameter, "tls: client offers compression");
  // QUIC has no compatibility mode: the session id stays empty.
  if (cfg_.quic && !ch.sessionID.empty())
    return Fail(kAlertIllegalParameter, "tls: legacy session id in a QUIC client hello");
  if (second && !std::equal(ch.sessionID.begin(), ch.sessionID.end(), sessionID_.begin(),
                            sessionID_.end()))
    return Fail(kAlertIllegalParameter, "tls: second client hello changed the session id");
  sessionID_.assign(ch.sessionID.begin(), ch.sessionID.end());

  std::vector<std::uint16_t> sigAlgs, groups, types;
  std::optional<ByteView> keyShareExt, pskExt, alpnExt, params, pskModes;
  bool earlyOffered = false, ok = true;
  for (std::size_t i = 0; i < ch.extensions.size(); ++i) {
    auto [t, b] = ch.extensions[i];
    // Types not handled below are recorded as well, so a repeat of an unknown extension is also
    // refused.
    if (Has(types, t)) return Fail(kAlertIllegalParameter, "tls: client hello repeats an extension");
    types.push_back(t);
    switch (t) {
      case kExtSignatureAlgorithms:
        sigAlgs = List16(b, 2, ok);
        break;
      case kExtSupportedGroups:
        groups = List16(b, 2, ok);
        break;
      case kExtKeyShare:
        keyShareExt = b;
        break;
      case kExtPreSharedKey:
        // The binder check cuts the binders off the end of the message, which works only if this
        // extension comes last.
        if (i + 1 != ch.extensions.size())
          return Fail(kAlertIllegalParameter, "tls: pre_shared_key is not the last extension");
        pskExt = b;
        break;
      case kExtPSKModes:
        pskModes = b;
        break;
      case kExtEarlyData:
        if (!b.empty()) ok = false;
        earlyOffered = true;
        break;
      case kExtALPN:
        alpnExt = b;
        break;
      case kExtQuicTransportParameters:
        params = b;
        break;
      default:
        break;
    }
    if (!ok) return Fail(kAlertDecodeError, "tls: malformed client hello extension");
  }
  if (second && earlyOffered)
    return Fail(kAlertIllegalParameter, "tls: early data offered after HelloRetryRequest");
  if (!keyShareExt || groups.empty())
    return Fail(kAlertMissingExtension, "tls: client sent no key share");
  // A client offering a ticket may leave the algorithms out. If no ticket is then accepted,
  // sigAlgs is empty, no credential fits and the handshake fails further down.
  if (sigAlgs.empty() && !pskExt)
    return Fail(kAlertMissingExtension, "tls: client sent no signature algorithms");
  if (cfg_.quic && !params)
    return Fail(kAlertMissingExtension, "tls: client sent no QUIC transport parameters");
  if (params && cfg_.quic) peerParams_.assign(params->begin(), params->end());

  // Cipher suite: ours in order; a second hello must allow the one already chosen.
  std::uint16_t suite = 0;
  for (auto s : cfg_.suites)
    if (Has(ch.cipherSuites, s) && tls13::SuiteByID(s)) {
      suite = s;
      break;
    }
  // The retry already named a suite and the first hello was hashed with its digest, so the choice
  // cannot move now.
  if (second) {
    if (!Has(ch.cipherSuites, suite_.id))
      return Fail(kAlertIllegalParameter, "tls: second client hello dropped the cipher suite");
    suite = suite_.id;
  }
  if (suite == 0) return Fail(kAlertHandshakeFailure, "tls: no cipher suite in common");

  // ALPN, our preference first.
  alpn_.clear();
  if (alpnExt) {
    Reader r(*alpnExt);
    Reader list(r.Prefixed(2));
    std::vector<std::string> offered;
    while (list.ok && !list.Empty()) {
      auto p = list.Prefixed(1);
      if (p.empty()) list.ok = false;
      offered.emplace_back(p.begin(), p.end());
    }
    if (!r.ok || !r.Empty() || !list.ok || offered.empty())
      return Fail(kAlertDecodeError, "tls: malformed ALPN extension");
    // With ours h2, http/1.1 and the client's http/1.1, h2, the result is h2. An empty list on our
    // side ignores the offer and leaves alpn_ empty.
    for (const auto& p : cfg_.alpn)
      if (Has(offered, p)) {
        alpn_ = p;
        break;
      }
    if (alpn_.empty() && !cfg_.alpn.empty())
      return Fail(kAlertNoApplicationProtocol, "tls: no application protocol in common");
  }
  if (cfg_.quic && alpn_.empty())
    return Fail(kAlertNoApplicationProtocol, "tls: QUIC requires an application protocol");
  serverName_ = ch.serverName;

  // A ticket: the first identity that opens, fits the suite's hash and was issued for this name.
  std::optional<TicketState> ticket;
  std::size_t ticketIndex = 0;
  ByteView binder, ticketBytes;
  std::uint32_t obfuscatedAge = 0;
  std::size_t bindersLen = 0;
  bool dheMode = false;
  if (pskModes) {
    Reader r(*pskModes);
    auto modes = r.Prefixed(1);
    if (!r.ok || !r.Empty()) return Fail(kAlertDecodeError, "tls: malformed psk modes");
    // Mode 1 is a PSK combined with a key exchange. The server always does the exchange, so
    // without this mode the tickets are passed over and a full handshake follows.
    dheMode = std::find(modes.begin(), modes.end(), 1) != modes.end();
  }
  if (pskExt) {
    if (!pskModes) return Fail(kAlertMissingExtension, "tls: pre_shared_key without psk modes");
    Reader r(*pskExt);
    auto ids = r.Prefixed(2);
    // Taken before the list is read so that it counts the 2-byte length prefix too: one 32-byte
    // binder gives 2 + 1 + 32 = 35 bytes.
    auto bindersAt = r.Left();
    auto binders = r.Prefixed(2);
    if (!r.ok || !r.Empty() || ids.empty() || binders.empty())
      return Fail(kAlertDecodeError, "tls: malformed pre_shared_key");
    bindersLen = bindersAt;
    std::vector<std::pair<ByteView, std::uint32_t>> identities;
    for (Reader e(ids); !e.Empty();) {
      auto id = e.Prefixed(2);
      auto age = U32(e);
      if (!e.ok || id.empty()) return Fail(kAlertDecodeError, "tls: malformed pre_shared_key");
      identities.emplace_back(id, age);
    }
    std::vector<ByteView> binderList;
    for (Reader e(binders); !e.Empty();) {
      auto b = e.Prefixed(1);
      if (!e.ok || b.size() < 32) return Fail(kAlertDecodeError, "tls: malformed pre_shared_key");
      binderList.push_back(b);
    }
    // Binders pair with identities by position, and binderList[i] below relies on equal counts.
    if (binderList.size() != identities.size())
      return Fail(kAlertIllegalParameter, "tls: pre_shared_key binders do not match identities");
    auto now = cfg_.now();
    for (std::size_t i = 0; cfg_.tickets && dheMode && i < identities.size() && !ticket; ++i) {
      auto st = cfg_.tickets->Open(identities[i].first);
      // A ticket that does not open is no error; the next one is tried, and with none left the
      // handshake runs in full.
      if (!st) continue;
      auto s = tls13::SuiteByID(st->suite);
      auto chosen = tls13::SuiteByID(suite);
      std::int64_t age = Millis(now) - static_cast<std::int64_t>(st->issuedMs);
      // The PSK is tied to a hash, so the ticket's suite may differ from the chosen one only if
      // the digest is the same. The age must lie from 0 up to but not including the lifetime: at
      // 7200 seconds, an age of 7200000 ms is refused.
      if (!s || s->md != chosen->md || st->serverName != serverName_ || age < 0 ||
          age >= std::int64_t{st->lifetime} * 1000)
        continue;
      // The ticket's own suite when the client still offers it, so its 0-RTT can go on.
      if (!second && Has(cfg_.suites, st->suite) && Has(ch.cipherSuites, st->suite))
        suite = st->suite;
      ticket = std::move(st);
      ticketIndex = i;
      ticketBytes = identities[i].first;
      obfuscatedAge = identities[i].second;
      binder = binderList[i];
    }
  }
  suite_ = *tls13::SuiteByID(suite);

  // Key share: ours in order among the client's shares; else a group it supports (retry).
  ByteView peerShare;
  std::uint16_t group = 0;
  std::vector<std::uint16_t> shareGroups;
  {
    Reader r(*keyShareExt);
    Reader list(r.Prefixed(2));
    std::vector<std::pair<std::uint16_t, ByteView>> shares;
    while (list.ok && !list.Empty()) {
      auto g = list.U16();
      auto k = list.Prefixed(2);
      if (k.empty()) list.ok = false;
      if (Has(shareGroups, g)) return Fail(kAlertIllegalParameter, "tls: repeated key share group");
      shareGroups.push_back(g);
      shares.emplace_back(g, k);
    }
    if (!r.ok || !r.Empty() || !list.ok) return Fail(kAlertDecodeError, "tls: malformed key share");
    // A group that already has a share wins over a preferred one without, which saves a round
    // trip: with ours 29, 23 and a share only for 23, the result is 23. Shares for groups missing
    // from the client's supported list are ignored.
    for (auto g : cfg_.groups) {
      if (!Has(groups, g)) continue;
      auto it = std::find_if(shares.begin(), shares.end(), [&](auto& s) { return s.first == g; });
      if (it != shares.end()) {
        group = g;
        peerShare = it->second;
        break;
      }
    }
    // If no share matched, group is 0 and differs from group_, so a second hello fails here and
    // can never cause another retry.
    if (second && (group != group_ || shares.size() != 1))
      return Fail(kAlertIllegalParameter, "tls: second client hello lacks the requested share");
  }
  if (group == 0) {
    std::uint16_t want = 0;
    for (auto g : cfg_.groups)
      if (Has(groups, g)) {
        want = g;
        break;
      }
    if (want == 0) return Fail(kAlertHandshakeFailure, "tls: no key exchange group in common");
    // HelloRetryRequest: the first hello becomes a message_hash.
    group_ = want;
    retried_ = true;
    // The client may have sent 0-RTT records right behind this hello; the rejected state is what
    // makes ServerConn skip them.
    if (earlyOffered) early_ = EarlyData::kRejected;
    // With a 32-byte digest the transcript now starts with FE 00 00 20 and the hash, in place of
    // the hello itself.
    auto h1 = tls13::Hash(suite_, whole);
    transcript_.clear();
    PutU8(transcript_, 254);
    PutU24(transcript_, static_cast<std::uint32_t>(h1.size()));
    PutBytes(transcript_, h1);
    Bytes body, exts;
    PutU16(body, 0x0303);
    PutBytes(body, kHelloRetryRandom);
    PutU8(body, static_cast<std::uint8_t>(sessionID_.size()));
    PutBytes(body, sessionID_);
    PutU16(body, suite_.id);
    PutU8(body, 0);
    const std::uint8_t v13[] = {0x03, 0x04};
    PutExt(exts, kExtSupportedVersions, v13);
    // In a retry this extension carries only the wanted group, without a key: group 29 is sent as
    // 00 1D.
    const std::uint8_t g[] = {std::uint8_t(want >> 8), std::uint8_t(want)};
    PutExt(exts, kExtKeyShare, g);
    PutU16(body, static_cast<std::uint16_t>(exts.size()));
    PutBytes(body, exts);
    Bytes hrr;
    tls13::PutHandshake(hrr, tls13::kServerHello, body);
    Append(hrr);
    events_.push_back({Event::kSend, Level::kInitial, std::move(hrr)});
    state_ = State::kRetryHello;
    return {};
  }
  group_ = group;

  // The binder covers the transcript up to the hello without its binders.
  ks_ = tls13::KeySchedule();
  ks_.suite = suite_;
  if (ticket) {
    ks_.Early(ticket->psk);
    // Works on a copy, since the real transcript needs the full hello. After a retry it starts
    // with the hashed first hello and the retry message, otherwise it is empty.
    Bytes partial = transcript_;
    auto truncated = whole.first(whole.size() - bindersLen);
    PutBytes(partial, truncated);
    auto want = tls13::FinishedMAC(suite_, ks_.BinderKey(), tls13::Hash(suite_, partial));
    // CRYPTO_memcmp takes the same time wherever the bytes differ, and the size test must come
    // first because it reads want.size() bytes from both. A wrong binder ends the handshake
    // instead of falling back to a full one.
    if (binder.size() != want.size() ||
        CRYPTO_memcmp(binder.data(), want.data(), want.size()) != 0)
      return Fail(kAlertDecryptError, "tls: bad PSK binder");
    resumed_ = true;
  }
  // Comes after the binder check, which needs the transcript without this hello, and before the
  // early secret, which needs it included.
  Append(whole);

  if (earlyOffered) {
    early_ = EarlyData::kRejected;
    auto now = cfg_.now();
    // The client encrypts 0-RTT with its first identity before seeing any reply, so the ticket
    // must be number 0 and the suite, ALPN and context must equal those it was issued under.
    if (ticket && cfg_.allowEarlyData && ticketIndex == 0 && ticket->maxEarlyData > 0 &&
        ticket->suite == suite_.id && ticket->alpn == alpn_ &&
        ticket->earlyDataContext == cfg_.earlyDataContext) {
      std::int64_t ours = Millis(now) - static_cast<std::int64_t>(ticket->issuedMs);
      // The client adds ageAdd modulo 2^32, and the unsigned subtraction undoes it even across the
      // wrap: 0x00000100 - 0xFFFFFF00 gives 0x200, or 512 ms.
      std::int64_t theirs = static_cast<std::uint32_t>(obfuscatedAge - ticket->ageAdd);
      auto expiry = std::chrono::system_clock::time_point(
          std::chrono::milliseconds(ticket->issuedMs + std::uint64_t{ticket->lifetime} * 1000));
      // FirstEarlyUse stands last so that it is not asked about a ticket some other condition
      // already refuses.
      if (std::abs(ours - theirs) <= kAgeWindowMs &&
          cfg_.tickets->FirstEarlyUse(ticketBytes, expiry, now))
        early_ = EarlyData::kAccepted;
    }
    if (early_ == EarlyData::kAccepted)
      events_.push_back({Event::kReadSecret, Level::kEarly, ks_.ClientEarly(TranscriptHash())});
  }

  // Credential and signature scheme (a full handshake only).
  const Credential* cred = nullptr;
  std::uint16_t scheme = 0;
  // A resumed handshake is authenticated by the PSK, so cred stays null and no certificate or
  // signature is sent.
  if (!resumed_) {
    for (const auto& c : cfg_.credentials) {
      scheme = PickScheme(c->Key(), sigAlgs);
      if (scheme != 0) {
        cred = c.get();
        break;
      }
    }
    if (!cred) return Fail(kAlertHandshakeFailure, "tls: no certificate fits the client's signature algorithms");
  }

  auto share = GenerateShare(group_, rnd_);
  if (!share) return Fail(kAlertInternalError, "tls: key share generation failed");
  auto secret = SharedSecret(*share, peerShare);
  if (!secret) return Fail(kAlertIllegalParameter, "tls: invalid client key share");

  // ServerHello.
  {
    Bytes body, exts;
    PutU16(body, 0x0303);
    Bytes random(32);
    rnd_(random);
    PutBytes(body, random);
    PutU8(body, static_cast<std::uint8_t>(sessionID_.size()));
    PutBytes(body, sessionID_);
    PutU16(body, suite_.id);
    PutU8(body, 0);
    const std::uint8_t v13[] = {0x03, 0x04};
    PutExt(exts, kExtSupportedVersions, v13);
    Bytes ks;
    PutU16(ks, group_);
    PutU16(ks, static_cast<std::uint16_t>(share->publicKey.size()));
    PutBytes(ks, share->publicKey);
    PutExt(exts, kExtKeyShare, ks);
    if (resumed_) {
      const std::uint8_t idx[] = {std::uint8_t(ticketIndex >> 8), std::uint8_t(ticketIndex)};
      PutExt(exts, kExtPreSharedKey, idx);
    }
    PutU16(body, static_cast<std::uint16_t>(exts.size()));
    PutBytes(body, exts);
    Bytes sh;
    tls13::PutHandshake(sh, tls13::kServerHello, body);
    Append(sh);
    events_.push_back({Event::kSend, Level::kInitial, std::move(sh)});
  }
  // These secrets cover the transcript up to and including the ServerHello, so the call must sit
  // right after that message is appended.
  ks_.Handshake(*secret, TranscriptHash());
  OPENSSL_cleanse(secret->data(), secret->size());
  events_.push_back({Event::kWriteSecret, Level::kHandshake, ks_.serverHandshake});
  // Over a stream the client ends 0-RTT with its own message, and its handshake key has to wait
  // for that. QUIC has no such message and keeps keys per level, so there the secret is handed out
  // at once.
  const bool waitEndOfEarlyData = early_ == EarlyData::kAccepted && !cfg_.quic;
  if (!waitEndOfEarlyData)
    events_.push_back({Event::kReadSecret, Level::kHandshake, ks_.clientHandshake});

  Bytes flight;
  // Each message joins the transcript as it is added, because the signature and the Finished MAC
  // hash what precedes them. An offset is kept, not a pointer, since flight may reallocate.
  auto add = [&](std::uint8_t type, ByteView body) {
    auto at = flight.size();
    tls13::PutHandshake(flight, type, body);
    Append(ByteView(flight).subspan(at));
  };
  {
    Bytes exts, body;
    if (!alpn_.empty()) {
      Bytes a;
      // The list length counts the name's own length byte: h2 becomes 00 03 02 68 32.
      PutU16(a, static_cast<std::uint16_t>(alpn_.size() + 1));
      PutU8(a, static_cast<std::uint8_t>(alpn_.size()));
      PutBytes(a, ByteView(reinterpret_cast<const std::uint8_t*>(alpn_.data()), alpn_.size()));
      PutExt(exts, kExtALPN, a);
    }
    // Leaving this out is how the client learns that its early data was refused.
    if (early_ == EarlyData::kAccepted) PutExt(exts, kExtEarlyData, {});
    if (cfg_.quic) PutExt(exts, kExtQuicTransportParameters, cfg_.transportParameters);
    PutU16(body, static_cast<std::uint16_t>(exts.size()));
    PutBytes(body, exts);
    add(tls13::kEncryptedExtensions, body);
  }
  if (cred) {
    Bytes list, body;
    for (auto* x : cred->Chain()) {
      int n = i2d_X509(x, nullptr);
      if (n <= 0) return Fail(kAlertInternalError, "tls: certificate encoding failed");
      Bytes der(static_cast<std::size_t>(n));
      auto* p = der.data();
      // i2d_X509 moves the pointer it is given past the written bytes, so it gets the copy p.
      i2d_X509(x, &p);
      PutU24(list, static_cast<std::uint32_t>(der.size()));
      PutBytes(list, der);
      PutU16(list, 0);
    }
    PutU8(body, 0);
    PutU24(body, static_cast<std::uint32_t>(list.size()));
    PutBytes(body, list);
    add(tls13::kCertificate, body);
    // Signs the transcript up to the Certificate message, so that message must already be added.
    auto sig = Sign(cred->Key(), scheme, ServerVerifyContent(TranscriptHash()));
    if (!sig) return Fail(kAlertInternalError, "tls: signing failed");
    Bytes cv;
    PutU16(cv, scheme);
    PutU16(cv, static_cast<std::uint16_t>(sig->size()));
    PutBytes(cv, *sig);
    add(tls13::kCertificateVerify, cv);
  }
  add(tls13::kFinished, tls13::FinishedMAC(suite_, ks_.serverHandshake, TranscriptHash()));
  events_.push_back({Event::kSend, Level::kHandshake, std::move(flight)});
  // The application secrets hash up to the server's Finished and not the client's, so the server
  // can write data before the client has answered.
  ks_.Application(TranscriptHash());
  events_.push_back({Event::kWriteSecret, Level::kApplication, ks_.serverApp});
  state_ = waitEndOfEarlyData ? State::kEndOfEarlyData : State::kFinished;
  level_ = waitEndOfEarlyData ? Level::kEarly : Level::kHandshake;
  return {};
}

// The MAC covers the transcript before this message, so the check comes first and Append second;
// the resumption secret then needs the message included.
Result<void> ServerHandshake::OnFinished(ByteView body, ByteView whole) {
  auto want = tls13::FinishedMAC(suite_, ks_.clientHandshake, TranscriptHash());
  if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0)
    return Fail(kAlertDecryptError, "tls: invalid client finished hash");
  Append(whole);
  ks_.Resumption(TranscriptHash());
  events_.push_back({Event::kReadSecret, Level::kApplication, ks_.clientApp});
  level_ = Level::kApplication;
  state_ = State::kDone;
  IssueTickets();
  return {};
}

// Runs after the resumption secret is derived. All tickets go out in a single send event under the
// application key.
void ServerHandshake::IssueTickets() {
  if (!cfg_.tickets || cfg_.ticketCount <= 0) return;
  Bytes out;
  auto now = cfg_.now();
  for (int i = 0; i < cfg_.ticketCount; ++i) {
    Bytes nonce;
    // The nonce is the ticket's index, which gives each ticket its own PSK from the same
    // resumption secret.
    PutU16(nonce, static_cast<std::uint16_t>(i));
    TicketState st;
    st.suite = suite_.id;
    st.issuedMs = static_cast<std::uint64_t>(Millis(now));
    st.lifetime = std::min(cfg_.ticketLifetime, kMaxTicketLifetime);
    std::uint8_t add[4];
    rnd_(add);
    // This value goes both to the client and into the sealed ticket, so a later hello can have its
    // hidden age restored from the ticket alone.
    st.ageAdd = std::uint32_t{add[0]} << 24 | std::uint32_t{add[1]} << 16 |
                std::uint32_t{add[2]} << 8 | add[3];
    st.maxEarlyData = cfg_.allowEarlyData ? cfg_.maxEarlyData : 0;
    st.alpn = alpn_;
    st.serverName = serverName_;
    st.psk = tls13::TicketPSK(suite_, ks_.resumptionMaster, nonce);
    st.earlyDataContext = cfg_.earlyDataContext;
    auto sealed = cfg_.tickets->Seal(st);
    // The PSK is wiped once sealed; the client derives its own copy from the nonce, so it is not
    // sent in the clear part of the message.
    OPENSSL_cleanse(st.psk.data(), st.psk.size());
    Bytes body;
    PutU32(body, st.lifetime);
    PutU32(body, st.ageAdd);
    PutU8(body, static_cast<std::uint8_t>(nonce.size()));
    PutBytes(body, nonce);
    PutU16(body, static_cast<std::uint16_t>(sealed.size()));
    PutBytes(body, sealed);
    Bytes exts;
    if (st.maxEarlyData > 0) {
      Bytes m;
      PutU32(m, st.maxEarlyData);
      PutExt(exts, kExtEarlyData, m);
    }
    PutU16(body, static_cast<std::uint16_t>(exts.size()));
    PutBytes(body, exts);
    tls13::PutHandshake(out, tls13::kNewSessionTicket, body);
  }
  events_.push_back({Event::kSend, Level::kApplication, std::move(out)});
}

Result<Bytes> ServerHandshake::ExportKeyingMaterial(ByteView label, ByteView context,
                                                    std::size_t len) const {
  if (ks_.exporterMaster.empty()) return Unexpected(Error::New("tls: handshake not complete"));
  return tls13::ExportKeyingMaterial(suite_, ks_.exporterMaster, label, context, len);
}

}  // namespace veyra::component::tls
