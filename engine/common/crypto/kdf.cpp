/*
 * Computes digests, HMACs, derived keys and single AES blocks through OpenSSL's EVP interface.
 * Algorithm objects are fetched on first use and kept for the life of the process, and HMAC
 * contexts are kept per thread, so repeated calls skip the lookup by name. HmacInto tries the
 * cached context and falls back to the one-shot HMAC call. Most failures inside OpenSSL throw,
 * while HmacInto returns 0 and a bad AES key length comes back as an error value.
 */
#include "engine/common/crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/errors/gofmt.h"

namespace veyra::crypto {

namespace {

EVP_MD* FetchedMD5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

EVP_KDF* FetchedHKDF() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// Callers must have checked the length already: whatever is not 16 or 24 selects AES-256.
const EVP_CIPHER* EcbCipher(std::size_t keyLen) {
  static EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static EVP_CIPHER* c192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
  static EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return keyLen == 16 ? c128 : keyLen == 24 ? c192 : c256;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Returns this thread's context for `md`, creating it on first use; the cache keeps ownership.
// Entries are matched by pointer, so EVP_sha256() and the object Fetched returns for it get
// separate contexts. A null result means set-up failed; nothing is cached then, and the next call
// tries again.
EVP_MAC_CTX* HmacContext(const EVP_MD* md) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::vector<std::pair<const EVP_MD*, std::unique_ptr<EVP_MAC_CTX, MacCtxFree>>>
      ctxs;
  for (auto& [m, c] : ctxs)
    if (m == md) return c.get();
  if (!hmac) return nullptr;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(EVP_MAC_CTX_new(hmac));
  if (!c) return nullptr;
  // The parameter constructor takes a non-const char*, so the name is copied into a local string.
  // The length 0 tells OpenSSL to measure the string itself.
  std::string name = EVP_MD_get0_name(md);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(c.get(), params) != 1) return nullptr;
  ctxs.emplace_back(md, std::move(c));
  return ctxs.back().second.get();
}

}  // namespace

const EVP_MD* Fetched(const EVP_MD* md) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  // Matching is by pointer, so a digest that was already fetched passes through unchanged. If the
  // fetch failed, the built-in pointer is returned and still works.
  if (md == EVP_sha256() && sha256) return sha256;
  if (md == EVP_sha384() && sha384) return sha384;
  return md;
}

std::size_t HmacInto(const EVP_MD* md, std::span<const std::byte> key,
                     std::span<const std::byte> data, std::span<std::byte> out) {
  // An empty key still needs a valid pointer.
  static const unsigned char kZero = 0;
  // A null key would make EVP_MAC_init keep the key already in the context, and the context is
  // shared by successive calls on this thread.
  const auto* k = key.empty() ? &kZero : reinterpret_cast<const unsigned char*>(key.data());
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_MAC_CTX* c = HmacContext(md);
  std::size_t n = 0;
  // EVP_MAC_init re-keys the context and discards what an earlier message left in it. Passing
  // out.size() makes the final step fail rather than write past a short buffer.
  if (c && EVP_MAC_init(c, k, key.size(), nullptr) == 1 &&
      EVP_MAC_update(c, d, data.size()) == 1 && EVP_MAC_final(c, o, &n, out.size()) == 1)
    return n;
  unsigned m = 0;
  // The one-shot HMAC is not told the size of its output buffer, so the room is checked first.
  // SHA-256 with a 16-byte `out` fails above, then stops here because 32 > 16, and gives 0.
  if (static_cast<std::size_t>(EVP_MD_get_size(md)) > out.size() ||
      HMAC(md, k, static_cast<int>(key.size()), d, data.size(), o, &m) == nullptr)
    return 0;
  return m;
}

Error AESKeySizeError(std::size_t n) { return Errorf("crypto/aes: invalid key size %d", n); }

// Hashes `a` followed by `b` as one message, which saves the caller from joining them.
std::array<std::byte, 16> MD5(std::span<const std::byte> a, std::span<const std::byte> b) {
  std::array<std::byte, 16> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (ctx == nullptr || !EVP_DigestInit_ex(ctx, FetchedMD5(), nullptr) ||
      !EVP_DigestUpdate(ctx, a.data(), a.size()) || !EVP_DigestUpdate(ctx, b.data(), b.size()) ||
      !EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &n)) {
    // Freeing a null context is harmless, so this branch also covers a failed allocation.
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("MD5 failed");
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::array<std::byte, 32> SHA256(std::span<const std::byte> data) {
  std::array<std::byte, 32> out{};
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n,
                  EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  return out;
}

void PBKDF2SHA256(std::span<const std::byte> password, std::span<const std::byte> salt,
                  int iterations, std::span<std::byte> out) {
  // OpenSSL takes these lengths as int, so password, salt and output must each stay below 2 GiB.
  if (!PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                         iterations, EVP_sha256(), int(out.size()),
                         reinterpret_cast<unsigned char*>(out.data())))
    throw std::runtime_error("PBKDF2 failed");
}

void HKDFSHA1(std::span<const std::byte> ikm, std::span<const std::byte> salt,
              std::span<const std::byte> info, std::span<std::byte> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(FetchedHKDF());
  // A writable array, because the parameter constructor takes a non-const char*. The const_casts
  // below serve the same kind of signature; the derivation just reads those inputs.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::byte*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::byte*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::byte*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = ctx != nullptr &&
            EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) > 0;
  EVP_KDF_CTX_free(ctx);
  // Only impossible lengths fail; the callers' lengths are fixed.
  if (!ok) throw std::runtime_error("HKDF-SHA1 failed");
}

// Owns both contexts. AESBlock holds it through a shared_ptr, so copies of a block share the same
// contexts, and a set-up that throws halfway still releases whatever was allocated.
struct AESBlock::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

Result<AESBlock> AESBlock::New(std::span<const std::byte> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Unexpected(AESKeySizeError(key.size()));
  AESBlock b;
  b.ctx_ = std::make_shared<Ctx>();
  b.ctx_->enc = EVP_CIPHER_CTX_new();
  b.ctx_->dec = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // A wrong key length was already returned as an error; a failure here comes from OpenSSL itself
  // and throws.
  if (!b.ctx_->enc || !b.ctx_->dec ||
      !EVP_EncryptInit_ex2(b.ctx_->enc, EcbCipher(key.size()), k, nullptr, nullptr) ||
      !EVP_DecryptInit_ex2(b.ctx_->dec, EcbCipher(key.size()), k, nullptr, nullptr))
    throw std::runtime_error("AES-ECB set-up failed");
  // With padding on, decryption would hold back the last full block until a final call, and
  // Decrypt would write nothing for its single block. With padding off, one update turns 16 bytes
  // into 16 bytes.
  EVP_CIPHER_CTX_set_padding(b.ctx_->enc, 0);
  EVP_CIPHER_CTX_set_padding(b.ctx_->dec, 0);
  return b;
}

void AESBlock::Encrypt(std::span<const std::byte, 16> in, std::span<std::byte, 16> out) const {
  int n = 0;
  EVP_EncryptUpdate(ctx_->enc, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(in.data()), 16);
}

void AESBlock::Decrypt(std::span<const std::byte, 16> in, std::span<std::byte, 16> out) const {
  int n = 0;
  EVP_DecryptUpdate(ctx_->dec, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(in.data()), 16);
}

}  // namespace veyra::crypto
