/*
 * Turns a hello template and connection parameters into the exact bytes of a TLS ClientHello,
 * makes the key shares it carries, and later derives the shared secret from the server's share.
 * BuildHello resolves the template into a list of (type, body) extension pairs, which FixPadding
 * completes and Assemble serializes. RebuildForRetry splits the first hello's bytes back into such
 * pairs, swaps the key share and goes through the same two last steps. Key scalars, seeds, GREASE
 * values and shuffling draw on the caller's RandomSource, so a fixed source reproduces a hello as
 * long as the order of draws stays the same. KeyShare owns its private key and moves from the
 * hello to SharedSecret.
 */
#include "engine/component/tls/hello.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/component/tls/kyber768.h"

namespace veyra::component::tls {

using tls13::PutBytes;
using tls13::PutU16;
using tls13::PutU8;

RandomSource SystemRandom() {
  return [](std::span<std::uint8_t> out) {
    if (!out.empty()) RAND_bytes(out.data(), static_cast<int>(out.size()));
  };
}

// Takes over the key pointer and nulls it in the source, so the source's destructor frees nothing.
KeyShare::KeyShare(KeyShare&& o) noexcept
    : group(o.group),
      key(std::exchange(o.key, nullptr)),
      publicKey(std::move(o.publicKey)),
      kemSecret(std::move(o.kemSecret)) {}
KeyShare& KeyShare::operator=(KeyShare&& o) noexcept {
  // Without this test a self-move would free the key and then keep the dangling pointer.
  if (this != &o) {
    EVP_PKEY_free(key);
    // The vector releases its old storage without clearing it, so the previous KEM secret is wiped
    // before being replaced.
    OPENSSL_cleanse(kemSecret.data(), kemSecret.size());
    group = o.group;
    key = std::exchange(o.key, nullptr);
    publicKey = std::move(o.publicKey);
    kemSecret = std::move(o.kemSecret);
  }
  return *this;
}
// Drops one reference to the key and wipes the KEM secret; both calls accept the null key and
// empty vector a moved-from share holds.
KeyShare::~KeyShare() {
  EVP_PKEY_free(key);
  OPENSSL_cleanse(kemSecret.data(), kemSecret.size());
}

namespace {

// Declared ahead because the hybrid functions and the public ones call each other: HybridShare
// uses GenerateShare for its X25519 half, and HybridSecret uses SharedSecret.
Result<KeyShare> HybridShare(const RandomSource& rnd);
Result<Bytes> HybridSecret(const KeyShare& mine, ByteView peer);

// Computes the key pair by hand and imports it, because OpenSSL's own key generation would not
// draw the scalar from `rnd`. Failures collect in `ok`, so every path reaches the single block of
// frees. The caller must pass P-256, P-384 or P-521: anything else would be taken for P-521.
Result<KeyShare> EcShare(std::uint16_t group, const RandomSource& rnd) {
  const int nid = group == kP256   ? NID_X9_62_prime256v1
                  : group == kP384 ? NID_secp384r1
                                   : NID_secp521r1;
  const char* name = group == kP256 ? "P-256" : group == kP384 ? "P-384" : "P-521";
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  BIGNUM* d = BN_new();
  BN_CTX* bn = BN_CTX_new();
  EC_POINT* q = g ? EC_POINT_new(g) : nullptr;
  KeyShare out;
  out.group = group;
  bool ok = g && d && bn && q;
  if (ok) {
    // Field size rounded up to whole bytes: 32 for P-256, 48 for P-384, and (521 + 7) / 8 = 66 for
    // P-521.
    const int bytes = (EC_GROUP_get_degree(g) + 7) / 8;
    // A scalar in [1, n-1] by rejection, so a fixed source gives a fixed key.
    for (int i = 0; i < 64; ++i) {
      Bytes buf(static_cast<std::size_t>(bytes));
      rnd(buf);
      // 66 bytes hold 528 bits but the P-521 order has 521, so only the lowest bit of the top byte
      // is kept. Unmasked, about 127 of 128 draws would be rejected.
      if (group == kP521) buf[0] &= 0x01;
      BN_bin2bn(buf.data(), bytes, d);
      if (!BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(g)) < 0) break;
    }
    // With no second point and factor given, this is the curve's generator times d, the public
    // point.
    ok = EC_POINT_mul(g, q, d, nullptr, nullptr, bn) == 1;
  }
  if (ok) {
    // The uncompressed form that TLS puts on the wire: a 0x04 byte, then X and Y. That makes 65
    // bytes for P-256, 97 for P-384 and 133 for P-521.
    out.publicKey.resize(1 + 2 * static_cast<std::size_t>((EC_GROUP_get_degree(g) + 7) / 8));
    ok = EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, out.publicKey.data(),
                            out.publicKey.size(), bn) == out.publicKey.size();
  }
  if (ok) {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // The builder only refers to d and the public key bytes until OSSL_PARAM_BLD_to_param copies
    // them, so both must stay alive up to that call. `params` remains null if an earlier step
    // fails, which the free below accepts.
    ok = b && pc && OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, name, 0) == 1 &&
         OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1 &&
         OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, out.publicKey.data(),
                                          out.publicKey.size()) == 1 &&
         (params = OSSL_PARAM_BLD_to_param(b)) != nullptr && EVP_PKEY_fromdata_init(pc) == 1 &&
         EVP_PKEY_fromdata(pc, &out.key, EVP_PKEY_KEYPAIR, params) == 1;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    EVP_PKEY_CTX_free(pc);
  }
  // The clearing variant, since d is the private scalar.
  BN_clear_free(d);
  BN_CTX_free(bn);
  EC_POINT_free(q);
  EC_GROUP_free(g);
  if (!ok) return Unexpected(Errorf("tls: generating a %s key share failed", name));
  return out;
}

}  // namespace

// Picks the generator by group. X25519 needs no rejection loop, as any 32 bytes make a valid
// private key; an unknown group is an error, so a template listing one fails in BuildHello.
Result<KeyShare> GenerateShare(std::uint16_t group, const RandomSource& rnd) {
  if (group == kX25519Kyber768) return HybridShare(rnd);
  if (group == kX25519) {
    std::uint8_t priv[32];
    rnd(priv);
    KeyShare out;
    out.group = group;
    out.key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
    // OpenSSL has its own copy by now; wiping before the check below covers the failure path too.
    OPENSSL_cleanse(priv, sizeof priv);
    std::size_t n = 32;
    out.publicKey.resize(32);
    if (!out.key || EVP_PKEY_get_raw_public_key(out.key, out.publicKey.data(), &n) != 1)
      return Unexpected(Error::New("tls: generating an X25519 key share failed"));
    return out;
  }
  if (group == kP256 || group == kP384 || group == kP521) return EcShare(group, rnd);
  return Unexpected(Errorf("tls: key share group %#04x is not supported", int{group}));
}

// Runs the key agreement between our share and the server's public bytes. The group is taken from
// our share, so the caller must first pick the share whose group the server chose. Each malformed
// peer value gives the same error.
Result<Bytes> SharedSecret(const KeyShare& mine, ByteView peer) {
  if (mine.group == kX25519Kyber768) return HybridSecret(mine, peer);
  EVP_PKEY* peerKey = nullptr;
  if (mine.group == kX25519) {
    if (peer.size() != 32) return Unexpected(Error::New("tls: invalid server key share"));
    peerKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  } else {
    // Our own public key sets the expected length, 65 bytes on P-256 for instance, and 4 marks an
    // uncompressed point, the only form accepted.
    if (peer.size() != mine.publicKey.size() || peer.empty() || peer[0] != 4)
      return Unexpected(Error::New("tls: invalid server key share"));
    peerKey = EVP_PKEY_new();
    // An empty EVP_PKEY has no curve; it must take ours before the encoded point can be set on it.
    if (peerKey && EVP_PKEY_copy_parameters(peerKey, mine.key) != 1) {
      EVP_PKEY_free(peerKey);
      peerKey = nullptr;
    }
    if (peerKey && EVP_PKEY_set1_encoded_public_key(peerKey, peer.data(), peer.size()) != 1) {
      EVP_PKEY_free(peerKey);
      peerKey = nullptr;
    }
  }
  if (!peerKey) return Unexpected(Error::New("tls: invalid server key share"));
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(mine.key, nullptr);
  Bytes out;
  // EVP_PKEY_derive is called twice: with a null buffer it reports the size needed, then it writes
  // the secret and sets the real length.
  std::size_t n = 0;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peerKey) == 1 &&
            EVP_PKEY_derive(c, nullptr, &n) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_derive(c, out.data(), &n) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(peerKey);
  // An all-zero X25519 result means the peer sent a low-order point, so the secret would not
  // depend on our key. RFC 8446 requires aborting then.
  if (!ok || std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }))
    return Unexpected(Error::New("tls: invalid server key share"));
  return out;
}

namespace {

// X25519Kyber768Draft00: the X25519 share, then Kyber768's d and z from the source; the public
// key is X25519 (32) || Kyber768 (1184).
Result<KeyShare> HybridShare(const RandomSource& rnd) {
  auto out = GenerateShare(kX25519, rnd);
  if (!out) return out;
  std::array<std::uint8_t, 2 * kyber768::kSeedSize> seeds;
  rnd(seeds);
  std::array<std::uint8_t, kyber768::kPublicKeySize> pk;
  // The fixed-size span below does not allocate, so the buffer must have its full size first.
  out->kemSecret.resize(kyber768::kSecretKeySize);
  const bool ok = kyber768::KeyPair(std::span(seeds).first<kyber768::kSeedSize>(),
                                    std::span(seeds).last<kyber768::kSeedSize>(), pk,
                                    std::span<std::uint8_t, kyber768::kSecretKeySize>(
                                        out->kemSecret.data(), kyber768::kSecretKeySize));
  OPENSSL_cleanse(seeds.data(), seeds.size());
  if (!ok) return Unexpected(Error::New("tls: generating a Kyber768 key share failed"));
  // GenerateShare labelled the share as X25519. The new label makes SharedSecret route it to
  // HybridSecret, and makes the hello announce the hybrid group for the 32 + 1184 = 1216 byte key.
  out->group = kX25519Kyber768;
  out->publicKey.insert(out->publicKey.end(), pk.begin(), pk.end());
  return out;
}

// The server's share is its X25519 key (32) || a Kyber768 ciphertext (1088); the secret is the
// X25519 one followed by the decapsulated one.
Result<Bytes> HybridSecret(const KeyShare& mine, ByteView peer) {
  // The server's value must be exactly 32 + 1088 = 1120 bytes. Checking all sizes here is what
  // permits the fixed-size spans below, which do not check by themselves.
  if (peer.size() != 32 + kyber768::kCiphertextSize ||
      mine.kemSecret.size() != kyber768::kSecretKeySize || !mine.key)
    return Unexpected(Error::New("tls: invalid server key share"));
  KeyShare x;  // the X25519 half as a share of its own
  x.group = kX25519;
  x.key = mine.key;
  // `x` frees its key when it goes out of scope, while `mine` still owns the same one. The extra
  // reference keeps that from becoming a double free.
  EVP_PKEY_up_ref(x.key);
  // Since x.group is plain X25519, SharedSecret takes its ordinary branch and does not come back
  // here.
  auto out = SharedSecret(x, peer.first(32));
  if (!out) return out;
  std::array<std::uint8_t, kyber768::kSharedSecretSize> kem;
  if (!kyber768::Decapsulate(std::span<const std::uint8_t, kyber768::kSecretKeySize>(
                                 mine.kemSecret.data(), kyber768::kSecretKeySize),
                             peer.subspan(32).first<kyber768::kCiphertextSize>(), kem))
    return Unexpected(Error::New("tls: invalid server key share"));
  out->insert(out->end(), kem.begin(), kem.end());
  OPENSSL_cleanse(kem.data(), kem.size());
  return out;
}

// GREASE values as browsers draw them: 0x?A?A, the two GREASE extensions differing.
struct Grease {
  // One value per place in the hello. `group` and `share` hold the same value, because a key share
  // has to belong to a group listed in supported_groups.
  std::uint16_t suite, group, ext1, ext2, version, share;
};

// Only the high four bits of r count, giving 16 possible values: 0x3c becomes 0x3a, then 0x3a3a.
std::uint16_t GreaseValue(std::uint8_t r) {
  std::uint8_t v = (r & 0xf0) | 0x0a;
  return static_cast<std::uint16_t>(v << 8 | v);
}

Grease DrawGrease(const RandomSource& rnd) {
  std::uint8_t r[6];
  rnd(r);
  Grease g{GreaseValue(r[0]), GreaseValue(r[1]), GreaseValue(r[2]),
           GreaseValue(r[3]), GreaseValue(r[4]), 0};
  // An extension type may not appear twice in a hello. Flipping one high-nibble bit in each byte
  // keeps the GREASE form: 0x2a2a becomes 0x3a3a.
  if (g.ext2 == g.ext1) g.ext2 ^= 0x1010;
  g.share = g.group;
  return g;
}

// Server name indication carries DNS names only, so BuildHello leaves the extension out for an
// address.
bool IsIPLiteral(const std::string& host) { return netip::Addr::Parse(host).has_value(); }

// The prefix counts bytes, not entries: three values give a length of 6. Each kGrease placeholder
// is replaced by the value drawn for this hello.
void PutList16(Bytes& out, const std::vector<std::uint16_t>& v, std::uint16_t grease) {
  PutU16(out, static_cast<std::uint16_t>(v.size() * 2));
  for (auto x : v) PutU16(out, x == kGrease ? grease : x);
}

// Each name has a one-byte length, so it may be at most 255 bytes; the whole list has a two-byte
// one. "h2" and "http/1.1" give a list of 3 + 9 = 12 bytes.
void PutProtocols(Bytes& out, const std::vector<std::string>& protos) {
  Bytes list;
  for (const auto& p : protos) {
    PutU8(list, static_cast<std::uint8_t>(p.size()));
    PutBytes(list, ByteView(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
  }
  PutU16(out, static_cast<std::uint16_t>(list.size()));
  PutBytes(out, list);
}

// Fisher-Yates over the movable positions, driven by the source.
void Shuffle(std::vector<std::uint16_t>& exts, const RandomSource& rnd) {
  // Holds positions, not types, so GREASE, padding and pre_shared_key keep their places; TLS 1.3
  // requires pre_shared_key to be last.
  std::vector<std::size_t> movable;
  for (std::size_t i = 0; i < exts.size(); ++i) {
    auto t = exts[i];
    if (t != kGrease && t != kExtPadding && t != kExtPreSharedKey) movable.push_back(i);
  }
  // Each step swaps position i - 1 with one in [0, i - 1]. Five movable extensions take four draws
  // of 4 bytes; one or none takes no draw.
  for (std::size_t i = movable.size(); i > 1; --i) {
    std::uint8_t r[4];
    rnd(r);
    std::uint32_t v =
        std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 | std::uint32_t{r[2]} << 8 | r[3];
    std::size_t j = v % i;
    std::swap(exts[movable[i - 1]], exts[movable[j]]);
  }
}

// The length of padding that brings a hello of `len` bytes (header included) between 256
// and 511 bytes up to 512, as the middlebox work-around does; 0 when none is needed.
std::size_t BoringPadding(std::size_t len) {
  // The extension's own 4-byte header counts towards the target: for len 300, 212 bytes are
  // lacking and the body gets 208. Close to 512 the body is still at least one byte, so len 508
  // ends at 513.
  if (len <= 0xff || len >= 0x200) return 0;
  std::size_t pad = 0x200 - len;
  return pad >= 4 + 1 ? pad - 4 : 1;
}

// Writes fields exactly as given, so GREASE placeholders must already be resolved. The version
// field stays at 0x0303 even for TLS 1.3, which is offered through supported_versions.
Bytes Assemble(ByteView random, ByteView sessionID, const std::vector<std::uint16_t>& suites,
               const std::vector<std::pair<std::uint16_t, Bytes>>& exts) {
  Bytes body;
  PutU16(body, 0x0303);
  PutBytes(body, random);
  PutU8(body, static_cast<std::uint8_t>(sessionID.size()));
  PutBytes(body, sessionID);
  PutU16(body, static_cast<std::uint16_t>(suites.size() * 2));
  for (auto s : suites) PutU16(body, s);
  // One compression method, null, the only one TLS 1.3 permits.
  PutU8(body, 1);
  PutU8(body, 0);
  Bytes ext;
  for (const auto& [type, b] : exts) {
    PutU16(ext, type);
    PutU16(ext, static_cast<std::uint16_t>(b.size()));
    PutBytes(ext, b);
  }
  PutU16(body, static_cast<std::uint16_t>(ext.size()));
  PutBytes(body, ext);
  Bytes out;
  tls13::PutHandshake(out, tls13::kClientHello, body);
  return out;
}

// Sizes the padding extension (when present) for the rest of the hello.
void FixPadding(ByteView random, ByteView sessionID, const std::vector<std::uint16_t>& suites,
                std::vector<std::pair<std::uint16_t, Bytes>>& exts) {
  auto pad =
      std::find_if(exts.begin(), exts.end(), [](const auto& e) { return e.first == kExtPadding; });
  if (pad == exts.end()) return;
  // A padding body left from the first hello would otherwise be counted when a retry is measured.
  // Emptied, the extension adds just its 4-byte header, which is subtracted from the trial
  // assembly.
  pad->second.clear();
  auto len = Assemble(random, sessionID, suites, exts).size() - 4;  // without padding's header
  auto n = BoringPadding(len);
  if (n == 0) {
    // Erased rather than sent empty. A retry splits the bytes actually sent, so padding dropped
    // from the first hello does not return in the second.
    exts.erase(pad);
    return;
  }
  pad->second.assign(n, 0);
}

}  // namespace

// Draws in a fixed order: random, session ID if none is given, GREASE, shuffle, key shares, then
// the ECH filler during the extension loop. Moving a draw changes every later value a fixed source
// yields.
Result<BuiltHello> BuildHello(const HelloTemplate& tmpl, const HelloParams& p,
                              const RandomSource& rnd) {
  BuiltHello out;
  std::uint8_t random[32];
  rnd(random);
  Bytes sessionID = p.sessionID;
  // A given ID is used as it is. Without one, 32 random bytes are sent unless emptySessionID asks
  // for a zero-length field.
  if (sessionID.empty() && !p.emptySessionID) {
    sessionID.resize(32);
    rnd(sessionID);
  }
  auto g = DrawGrease(rnd);
  for (auto s : tmpl.suites) out.suites.push_back(s == kGrease ? g.suite : s);

  std::vector<std::uint16_t> order = tmpl.extensions;
  if (tmpl.shuffleExtensions) Shuffle(order, rnd);

  // Shares before bodies, in the listed order, so a fixed source gives fixed keys.
  for (auto group : tmpl.shares) {
    // A GREASE share has no key pair, so out.shares holds the real shares only and its indexes can
    // differ from those of tmpl.shares.
    if (group == kGrease) continue;
    auto s = GenerateShare(group, rnd);
    if (!s) return Unexpected(s.error());
    out.shares.push_back(std::move(*s));
  }

  std::vector<std::pair<std::uint16_t, Bytes>> exts;
  int greaseExt = 0;
  const bool sendSNI = !p.serverName.empty() && !IsIPLiteral(p.serverName);
  for (auto type : order) {
    Bytes b;
    switch (type) {
      case kGrease:
        // The first GREASE extension is empty, the last carries one zero byte.
        if (greaseExt++ > 0) b.push_back(0);
        // Adds the entry under its drawn value and skips the common emplace_back below, which
        // would write the placeholder. Two values are drawn, so a template should hold at most two
        // of these.
        exts.emplace_back(greaseExt == 1 ? g.ext1 : g.ext2, std::move(b));
        continue;
      case kExtServerName: {
        // `continue` drops the extension altogether, whereas `break` would send it with an empty
        // body. The other cases rely on the same difference.
        if (!sendSNI) continue;
        Bytes name;
        PutU8(name, 0);
        PutU16(name, static_cast<std::uint16_t>(p.serverName.size()));
        PutBytes(name, ByteView(reinterpret_cast<const std::uint8_t*>(p.serverName.data()),
                                p.serverName.size()));
        PutU16(b, static_cast<std::uint16_t>(name.size()));
        PutBytes(b, name);
        break;
      }
      case kExtStatusRequest:
        // Status type 1 (OCSP), then an empty responder list and empty request extensions, each a
        // two-byte zero length.
        b = {1, 0, 0, 0, 0};
        break;
      case kExtSupportedGroups:
        PutList16(b, tmpl.groups, g.group);
        break;
      case kExtPointFormats:
        PutU8(b, static_cast<std::uint8_t>(tmpl.pointFormats.size()));
        PutBytes(b, tmpl.pointFormats);
        break;
      case kExtSignatureAlgorithms:
        PutList16(b, tmpl.sigAlgs, 0);
        break;
      case kExtALPN:
        if (tmpl.alpn.empty()) continue;
        PutProtocols(b, tmpl.alpn);
        break;
      case kExtRenegotiationInfo:
        // A zero-length renegotiated_connection, as an initial handshake requires.
        b = {0};
        break;
      case kExtCompressCertificate:
        PutU8(b, static_cast<std::uint8_t>(tmpl.certCompression.size() * 2));
        for (auto a : tmpl.certCompression) PutU16(b, a);
        break;
      case kExtRecordSizeLimit:
        PutU16(b, tmpl.recordSizeLimit);
        break;
      case kExtDelegatedCredentials:
        PutList16(b, tmpl.delegatedCredentials, 0);
        break;
      case kExtSupportedVersions:
        PutU8(b, static_cast<std::uint8_t>(tmpl.versions.size() * 2));
        for (auto v : tmpl.versions) PutU16(b, v == kGrease ? g.version : v);
        break;
      case kExtPSKModes:
        // A one-byte list holding mode 1, psk_dhe_ke: resumption only together with a fresh key
        // exchange.
        b = {1, 1};
        break;
      case kExtKeyShare: {
        Bytes list;
        // Walks out.shares separately from tmpl.shares, advancing on real groups only. This
        // matches because both loops follow the same template order.
        std::size_t next = 0;
        for (auto group : tmpl.shares) {
          if (group == kGrease) {
            PutU16(list, g.share);
            PutU16(list, 1);
            PutU8(list, 0);
            continue;
          }
          const auto& s = out.shares[next++];
          PutU16(list, s.group);
          PutU16(list, static_cast<std::uint16_t>(s.publicKey.size()));
          PutBytes(list, s.publicKey);
        }
        PutU16(b, static_cast<std::uint16_t>(list.size()));
        PutBytes(b, list);
        break;
      }
      case kExtApplicationSettings:
        PutProtocols(b, tmpl.alps);
        break;
      case kExtEncryptedClientHello: {
        // GREASE: an outer hello with a random config id, encapsulated key and payload.
        if (tmpl.echGrease == EchGrease::kNone) continue;
        std::uint8_t pick[2];
        rnd(pick);
        PutU8(b, 0);        // outer
        PutU16(b, 0x0001);  // HKDF-SHA256
        PutU16(b, 0x0001);  // AES-128-GCM
        PutU8(b, pick[0]);  // config id
        Bytes enc(32);
        rnd(enc);
        PutU16(b, 32);
        PutBytes(b, enc);
        static constexpr std::size_t kChromeLens[] = {128, 160, 192, 224};
        // The first choice gives 144, 176, 208 or 240 bytes depending on pick[1], the second
        // always 239.
        std::size_t len =
            tmpl.echGrease == EchGrease::kChrome ? kChromeLens[pick[1] % 4] + 16 : 223 + 16;
        Bytes payload(len);
        rnd(payload);
        PutU16(b, static_cast<std::uint16_t>(len));
        PutBytes(b, payload);
        break;
      }
      // The entry stays in the list with an empty body, marking the place FixPadding fills or
      // removes.
      case kExtPadding:
        break;  // sized at the end
      case kExtPreSharedKey:
        continue;  // no resumption: nothing to offer
      case kExtExtendedMasterSecret:
      case kExtSCT:
      case kExtSessionTicket:
        break;
      default:
        // A type without a case of its own takes its body from the template, or goes out empty if
        // the template has none.
        if (auto it = tmpl.rawBodies.find(type); it != tmpl.rawBodies.end()) b = it->second;
        break;
    }
    exts.emplace_back(type, std::move(b));
  }
  // Must follow the last change to the other extensions, since the padding depends on the total
  // length. The type list is collected afterwards because padding may have been erased.
  FixPadding(random, sessionID, out.suites, exts);
  for (const auto& e : exts) out.extensions.push_back(e.first);
  out.raw = Assemble(random, sessionID, out.suites, exts);
  // Handshake header, version, random and the session ID's length byte: the ID starts at 39 and
  // its length stands at 38, where RebuildForRetry reads it.
  out.sessionIDOffset = 4 + 2 + 32 + 1;
  if (out.raw.size() > 0xffff) return Unexpected(Error::New("tls: client hello too large"));
  return out;
}

namespace {

// The extensions of a hello we built (trusted input).
std::vector<std::pair<std::uint16_t, Bytes>> SplitExtensions(ByteView raw, std::size_t& extAt) {
  // Skips the 4-byte handshake header, then steps over version, random, session ID, suites and
  // compression methods to reach the extensions.
  tls13::Reader r(raw.subspan(4));
  r.U16();
  r.Take(32);
  r.Prefixed(1);
  r.Prefixed(2);
  r.Prefixed(1);
  extAt = raw.size() - r.Left();
  std::vector<std::pair<std::uint16_t, Bytes>> exts;
  tls13::Reader e(r.Prefixed(2));
  while (!e.Empty() && e.ok) {
    auto t = e.U16();
    auto b = e.Prefixed(2);
    exts.emplace_back(t, Bytes(b.begin(), b.end()));
  }
  return exts;
}

}  // namespace

// Makes the second hello after a HelloRetryRequest. TLS 1.3 lets only certain parts change, so
// random, session ID, suites and the other extension bodies, GREASE included, come from the first
// hello's bytes instead of being drawn again.
Result<BuiltHello> RebuildForRetry(const BuiltHello& first, std::uint16_t group, ByteView cookie,
                                   const RandomSource& rnd, std::optional<KeyShare> kept) {
  // A pair drawn beforehand is used only if it is for the requested group; otherwise a new one is
  // generated.
  Result<KeyShare> share = kept && kept->group == group ? Result<KeyShare>(std::move(*kept))
                                                        : GenerateShare(group, rnd);
  if (!share) return Unexpected(share.error());
  std::size_t extAt = 0;
  auto exts = SplitExtensions(first.raw, extAt);
  for (auto it = exts.begin(); it != exts.end(); ++it) {
    if (it->first != kExtKeyShare) continue;
    Bytes list, b;
    // The single new share replaces the whole former list, GREASE entry included.
    PutU16(list, group);
    PutU16(list, static_cast<std::uint16_t>(share->publicKey.size()));
    PutBytes(list, share->publicKey);
    PutU16(b, static_cast<std::uint16_t>(list.size()));
    PutBytes(b, list);
    it->second = std::move(b);
    if (!cookie.empty()) {
      Bytes c;
      PutU16(c, static_cast<std::uint16_t>(cookie.size()));
      PutBytes(c, cookie);
      // The insertion may reallocate the vector and invalidate `it`, so the loop has to end right
      // after it.
      exts.insert(it + 1, {std::uint16_t{44}, std::move(c)});
    }
    break;
  }
  BuiltHello out;
  ByteView raw(first.raw);
  // Read from the bytes rather than from parameters, so an ID the caller wrote into the built
  // hello carries over to the second one.
  auto sid = raw.subspan(first.sessionIDOffset, raw[first.sessionIDOffset - 1]);
  // Sized anew because the key share and cookie change the length: going from a 1216-byte hybrid
  // key to a 65-byte P-256 one may bring the hello into the padded range.
  FixPadding(first.Random(), sid, first.suites, exts);
  out.raw = Assemble(first.Random(), sid, first.suites, exts);
  out.suites = first.suites;
  for (const auto& e : exts) out.extensions.push_back(e.first);
  // Only the new share is kept here; the server's answer to this hello must be combined with it
  // and not with a share from the first.
  out.shares.push_back(std::move(*share));
  return out;
}

}  // namespace veyra::component::tls
