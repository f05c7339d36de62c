/*
 * Supplies the cryptography for WireGuard handshakes and data packets: BLAKE2s hashes and MACs,
 * key derivation, X25519, authenticated encryption and the handshake timestamp. OpenSSL does most
 * of it; libsodium provides XChaCha20-Poly1305, random bytes and constant-time comparison. Seal,
 * Open and TransportCipher all go through Aead, which needs a context that already holds cipher
 * and key and adds the nonce for one message. A bad tag or an unusable public key is returned as
 * false or an error, while failures caught by Check throw.
 */
#include "engine/transport/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace veyra::transport::wireguard {
namespace {

// OpenSSL calls return 1 on success; zero and negative results both count as failure.
void Check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

// Fetched once on first use and kept for the life of the process; initialization of the static is
// thread-safe.
EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

// Four zero bytes, then the counter in little-endian order: counter 1 gives 00 00 00 00 01
// followed by seven zeros. A counter must not repeat under one key.
void Nonce12(std::uint64_t counter, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Sealing writes in.size() + 16 bytes to out, and opening writes in.size() - 16. Callers that open
// must first check for 16 bytes, or the subtraction wraps.
bool Aead(EVP_CIPHER_CTX* ctx, bool enc, std::uint64_t counter, Bytes in, Bytes ad,
          std::span<std::uint8_t> out) {
  std::uint8_t nonce[12];
  Nonce12(counter, nonce);
  // The null cipher and key keep those already in the context, so one context can serve many
  // messages.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, enc ? 1 : 0) != 1) return false;
  int n = 0;
  // A null output marks these bytes as associated data, which has to go in before the body.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  const std::size_t body = enc ? in.size() : in.size() - 16;
  if (body > 0 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(body)) != 1)
    return false;
  if (!enc) {
    // The expected tag follows the body in the input and must be set before the final call, which
    // verifies it.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                            const_cast<std::uint8_t*>(in.data() + body)) != 1)
      return false;
  }
  // When this fails while opening, out already holds unverified plaintext that the caller must not
  // use.
  if (EVP_CipherFinal_ex(ctx, out.data() + body, &n) != 1) return false;
  if (enc) Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + body), "tag");
  return true;
}

// Sets cipher and key but no nonce, which Aead supplies per message. The caller frees the context.
EVP_CIPHER_CTX* NewCtx(const Key& key, bool enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Check(EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, enc ? 1 : 0),
        "chacha20-poly1305");
  return ctx;
}

}  // namespace

// The parts are hashed as one run without separators, so splitting the same bytes differently
// gives the same result.
Key Hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Check(EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr), "blake2s");
  for (auto p : parts) Check(EVP_DigestUpdate(ctx, p.data(), p.size()), "blake2s");
  Key out;
  unsigned n = 0;
  Check(EVP_DigestFinal_ex(ctx, out.data(), &n), "blake2s");
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac16 Mac(Bytes key, Bytes data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  // BLAKE2s mixes the output length into its state, so a 16-byte MAC is not the first half of a
  // 32-byte one.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(ctx, key.data(), key.size(), params), "blake2smac");
  Check(EVP_MAC_update(ctx, data.data(), data.size()), "blake2smac");
  Mac16 out;
  std::size_t n = 0;
  Check(EVP_MAC_final(ctx, out.data(), &n, out.size()), "blake2smac");
  EVP_MAC_CTX_free(ctx);
  return out;
}

// The HMAC construction over BLAKE2s-256, which gives different results from the keyed mode used
// by Mac.
Key Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(ctx, key.data(), key.size(), params), "hmac");
  for (auto p : parts) Check(EVP_MAC_update(ctx, p.data(), p.size()), "hmac");
  Key out;
  std::size_t n = 0;
  Check(EVP_MAC_final(ctx, out.data(), &n, out.size()), "hmac");
  EVP_MAC_CTX_free(ctx);
  return out;
}

// HKDF: extracts a key from the input, then derives each output from the previous one plus a
// counter byte. out1 is required; a null out2 ends the chain, even if out3 is set.
void Kdf(Bytes key, Bytes input, Key* out1, Key* out2, Key* out3) {
  const Key prk = Hmac(key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  const Key t1 = Hmac(prk, {Bytes(&one, 1)});
  *out1 = t1;
  if (!out2) return;
  const Key t2 = Hmac(prk, {t1, Bytes(&two, 1)});
  *out2 = t2;
  if (!out3) return;
  *out3 = Hmac(prk, {t2, Bytes(&three, 1)});
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k);
  // X25519 clamping: clears the low three bits and the top bit and sets bit 254, so a last byte of
  // 0xff becomes 0x7f and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key PublicKey(const Key& priv) {
  Key out{};
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  std::size_t n = out.size();
  Check(k && EVP_PKEY_get_raw_public_key(k, out.data(), &n) == 1 ? 1 : 0, "x25519");
  EVP_PKEY_free(k);
  return out;
}

Result<Key> SharedSecret(const Key& priv, const Key& pub) {
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  Key out{};
  bool ok = mine && theirs;
  if (ok) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
    std::size_t n = out.size();
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
         EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
    EVP_PKEY_CTX_free(ctx);
  }
  // The free functions accept null, so this path also serves a key that failed to load.
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  // An all-zero secret comes from a low-order public key and does not depend on our private key,
  // so it is refused.
  if (!ok || out == Key{}) return Unexpected("invalid public key");
  return out;
}

void Seal(const Key& key, std::uint64_t counter, Bytes in, Bytes ad,
          std::span<std::uint8_t> out) {
  EVP_CIPHER_CTX* ctx = NewCtx(key, true);
  Check(Aead(ctx, true, counter, in, ad, out) ? 1 : 0, "seal");
  EVP_CIPHER_CTX_free(ctx);
}

bool Open(const Key& key, std::uint64_t counter, Bytes in, Bytes ad,
          std::span<std::uint8_t> out) {
  // Exactly 16 bytes is a valid sealed empty message; anything shorter has no room for the tag.
  if (in.size() < 16) return false;
  EVP_CIPHER_CTX* ctx = NewCtx(key, false);
  const bool ok = Aead(ctx, false, counter, in, ad, out);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Reads 24 nonce bytes and writes in.size() + 16 bytes to out.
void XSeal(const Key& key, Bytes nonce, Bytes in, Bytes ad, std::span<std::uint8_t> out) {
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, in.data(), in.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
}

bool XOpen(const Key& key, Bytes nonce, Bytes in, Bytes ad, std::span<std::uint8_t> out) {
  if (in.size() < 16 || nonce.size() != 24) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, in.data(),
                                                    in.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

// The send key goes into a context that is reused for each packet. The receive key is kept raw
// because Open loads it into a per-thread context on every call.
TransportCipher::TransportCipher(const Key& sendKey, const Key& recvKey)
    : enc_(NewCtx(sendKey, true)), recvKey_(recvKey) {}

TransportCipher::~TransportCipher() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  sodium_memzero(recvKey_.data(), recvKey_.size());
}

// Changes the state of enc_, so calls on one object must not overlap.
void TransportCipher::Seal(std::uint64_t counter, Bytes in, std::span<std::uint8_t> out) {
  Check(Aead(static_cast<EVP_CIPHER_CTX*>(enc_), true, counter, in, {}, out) ? 1 : 0, "seal");
}

bool TransportCipher::Open(std::uint64_t counter, Bytes in, std::span<std::uint8_t> out) const {
  if (in.size() < 16) return false;
  struct Ctx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(c); }
  };
  // Saves an allocation per packet. All ciphers used on a thread share this context, which is why
  // the key is set again each time.
  thread_local Ctx ctx;
  if (EVP_CipherInit_ex(ctx.c, EVP_chacha20_poly1305(), nullptr, recvKey_.data(), nullptr, 0) != 1)
    return false;
  return Aead(ctx.c, false, counter, in, {}, out);
}

void RandomBytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

// The comparison takes the same time wherever the bytes differ; only a difference in length
// returns early.
bool Equal(Bytes a, Bytes b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Big-endian seconds offset by 2^62, then big-endian nanoseconds, so later times compare greater
// byte by byte. For 1500000000 the seconds are 2^62 + 1 and the nanoseconds 500000000. The input
// must not be negative.
std::array<std::uint8_t, 12> Tai64n(std::int64_t unixNanos) {
  const std::uint64_t secs = (1ULL << 62) + static_cast<std::uint64_t>(unixNanos / 1000000000);
  const auto nanos = static_cast<std::uint32_t>(unixNanos % 1000000000);
  std::array<std::uint8_t, 12> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace veyra::transport::wireguard
