/*
 * Builds in-place authenticated ciphers on three back ends: OpenSSL for AES-GCM, AES-CCM and
 * ChaCha20-Poly1305, libsodium for XChaCha20-Poly1305, and a local ChaCha stream with Poly1305 for
 * other round counts. The factory functions check the key length and return an error for a wrong
 * one, so the class constructors copy or load the key without checking again. Sealing writes the
 * tag straight after the ciphertext, and opening takes the tag as its own span. Misuse such as a
 * wrong nonce length throws, while a message that does not authenticate comes back as ErrOpen().
 */
#include "engine/common/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "engine/common/crypto/chacha.h"
#include "engine/common/crypto/kdf.h"
#include "engine/common/crypto/sodium_parts.h"
#include "engine/common/errors/gofmt.h"

namespace veyra::crypto {

namespace {

constexpr std::size_t kTag = 16;

// libsodium picks its fastest code paths in sodium_init.
void EnsureSodium() {
  // A function-local static runs sodium_init once, on the first call, even when several threads
  // arrive together. The constructors that depend on libsodium call this before anything else.
  static const int done = sodium_init();
  (void)done;
}

inline unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* U(const std::byte* p) {
  return reinterpret_cast<const unsigned char*>(p);
}

enum class Mode { GCM, CCM, ChaChaPoly };

// Fetches all seven ciphers on first use and keeps them for the life of the process, so later
// instances skip the provider lookup. A failed fetch stays null and shows up as an exception in
// the EvpAead constructor.
const EVP_CIPHER* FetchedAead(Mode m, std::size_t keyLen) {
  static const auto cache = [] {
    const char* names[7] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",      "AES-128-CCM",
                            "AES-192-CCM", "AES-256-CCM", "ChaCha20-Poly1305"};
    std::array<EVP_CIPHER*, 7> c{};
    for (int i = 0; i < 7; ++i) c[i] = EVP_CIPHER_fetch(nullptr, names[i], nullptr);
    return c;
  }();
  if (m == Mode::ChaChaPoly) return cache[6];
  // GCM fills slots 0 to 2 and CCM slots 3 to 5, so CCM with a 24-byte key gives 3 + 1 = 4,
  // AES-192-CCM. Any length besides 16 and 24 lands on the 256-bit entry, which is why NewAES
  // filters lengths first.
  int k = keyLen == 16 ? 0 : keyLen == 24 ? 1 : 2;
  return cache[(m == Mode::CCM ? 3 : 0) + k];
}

// The key is set once per direction's context; each message only sets its nonce. Sealing and
// opening keep separate contexts (CCM loses its state when one context switches direction).
class EvpAead final : public Aead {
 public:
  EvpAead(Mode m, std::span<const std::byte> key) : mode_(m) {
    const EVP_CIPHER* c = FetchedAead(m, key.size());
    for (int enc = 0; enc < 2; ++enc) {
      EVP_CIPHER_CTX*& ctx = enc ? enc_ : dec_;
      ctx = EVP_CIPHER_CTX_new();
      bool ok = ctx != nullptr && EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc, nullptr);
      // CCM's nonce and tag lengths take part in its key set-up, so they must be set after the
      // cipher is chosen and before the key. The other modes already default to a 12-byte nonce.
      if (ok && m == Mode::CCM) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) > 0 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, nullptr) > 0;
      }
      ok = ok && EVP_CipherInit_ex2(ctx, nullptr, U(key.data()), nullptr, enc, nullptr);
      if (!ok) throw std::runtime_error("AEAD set-up failed");
    }
  }
  ~EvpAead() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }

  std::size_t NonceSize() const override { return 12; }
  std::size_t Overhead() const override { return kTag; }

  // Lengths reach OpenSSL as int, so one message and its associated data must each fit in an int.
  std::size_t Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, std::size_t n,
                   std::span<const std::byte> aad) override {
    if (nonce.size() != 12 || buf.size() < n + kTag) throw std::invalid_argument("aead: seal");
    int out = 0;
    // Passing only a nonce keeps the key schedule from the constructor and starts a new message.
    bool ok = EVP_CipherInit_ex2(enc_, nullptr, nullptr, U(nonce.data()), 1, nullptr) > 0;
    // CCM mixes the message length into its first authenticated block, so the total must be
    // announced before any associated data. Null input and output pointers mark this as a
    // length-only call.
    if (mode_ == Mode::CCM) ok = ok && EVP_CipherUpdate(enc_, nullptr, &out, nullptr, int(n)) > 0;
    if (!aad.empty()) ok = ok && EVP_CipherUpdate(enc_, nullptr, &out, U(aad.data()), int(aad.size())) > 0;
    // CCM makes its tag inside the data update, so an empty message still needs one with
    // non-null pointers.
    ok = ok && EVP_CipherUpdate(enc_, U(buf.data()), &out, U(buf.data()), int(n)) > 0;
    // These modes have no padding, so the final call writes no more ciphertext; it completes the
    // tag that the next line reads.
    ok = ok && EVP_CipherFinal_ex(enc_, U(buf.data()) + n, &out) > 0;
    ok = ok && EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTag, buf.data() + n) > 0;
    if (!ok) throw std::runtime_error("aead: seal failed");
    return n + kTag;
  }

  // Any OpenSSL failure here is reported as ErrOpen(). Data may already be overwritten by then, so
  // the caller must not use its contents after an error.
  Result<void> OpenDetached(std::span<const std::byte> nonce, std::span<std::byte> data,
                            std::span<const std::byte> tagIn,
                            std::span<const std::byte> aad) override {
    if (nonce.size() != 12) throw std::invalid_argument("aead: open");
    if (tagIn.size() != kTag) return Unexpected(ErrOpen());
    const std::size_t n = data.size();
    // The control call takes a non-const pointer, so the tag goes through a local copy.
    unsigned char tag[kTag];
    std::memcpy(tag, tagIn.data(), kTag);
    int out = 0;
    bool ok = EVP_CipherInit_ex2(dec_, nullptr, nullptr, U(nonce.data()), 0, nullptr) > 0;
    if (mode_ == Mode::CCM) ok = ok && EVP_CipherUpdate(dec_, nullptr, &out, nullptr, int(n)) > 0;
    if (!aad.empty()) ok = ok && EVP_CipherUpdate(dec_, nullptr, &out, U(aad.data()), int(aad.size())) > 0;
    // The expected tag must be in place before the data update, because CCM compares it there.
    ok = ok && EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTag, tag) > 0;
    // CCM checks the tag inside the data update; the others in the final call.
    unsigned char none = 0;
    // An empty span may carry a null pointer, which OpenSSL would read as a different kind of
    // call, so a dummy byte stands in. Seal needs no such step because its buffer always has room
    // for the tag.
    unsigned char* p = n > 0 ? U(data.data()) : &none;
    ok = ok && EVP_CipherUpdate(dec_, p, &out, p, int(n)) > 0;
    if (mode_ != Mode::CCM) ok = ok && EVP_CipherFinal_ex(dec_, p + n, &out) > 0;
    if (!ok) return Unexpected(ErrOpen());
    return {};
  }

 private:
  Mode mode_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// Leaves the whole 24-byte-nonce construction to libsodium and keeps only the raw key, which is
// wiped on destruction.
class XChacha20Poly1305 final : public Aead {
 public:
  explicit XChacha20Poly1305(std::span<const std::byte> key) {
    EnsureSodium();
    std::memcpy(key_.data(), key.data(), 32);
  }
  ~XChacha20Poly1305() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return 24; }
  std::size_t Overhead() const override { return kTag; }
  std::size_t Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, std::size_t n,
                   std::span<const std::byte> aad) override {
    if (nonce.size() != 24 || buf.size() < n + kTag) throw std::invalid_argument("aead: seal");
    // Input and output are the same buffer, which libsodium permits, and the tag goes to offset n.
    // The two null arguments are the unwanted tag length and an unused secret nonce.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        U(buf.data()), U(buf.data()) + n, nullptr, U(buf.data()), n, U(aad.data()), aad.size(),
        nullptr, U(nonce.data()), U(key_.data()));
    return n + kTag;
  }
  Result<void> OpenDetached(std::span<const std::byte> nonce, std::span<std::byte> data,
                            std::span<const std::byte> tag,
                            std::span<const std::byte> aad) override {
    if (nonce.size() != 24) throw std::invalid_argument("aead: open");
    if (tag.size() != kTag) return Unexpected(ErrOpen());
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            U(data.data()), nullptr, U(data.data()), data.size(), U(tag.data()), U(aad.data()),
            aad.size(), U(nonce.data()), U(key_.data())) != 0)
      return Unexpected(ErrOpen());
    return {};
  }

 private:
  std::array<std::byte, 32> key_{};
};

// The RFC 8439 construction over reduced-round ChaCha; with a 24-byte nonce the key is first
// replaced by HChaCha of the nonce's first 16 bytes, as XChaCha20-Poly1305 does.
class ChachaPolyRounds final : public Aead {
 public:
  ChachaPolyRounds(std::span<const std::byte> key, int rounds, bool extended)
      : rounds_(rounds), extended_(extended) {
    EnsureSodium();
    std::memcpy(key_.data(), key.data(), 32);
  }
  ~ChachaPolyRounds() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return extended_ ? 24 : 12; }
  std::size_t Overhead() const override { return kTag; }

  std::size_t Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, std::size_t n,
                   std::span<const std::byte> aad) override {
    if (nonce.size() != NonceSize() || buf.size() < n + kTag)
      throw std::invalid_argument("aead: seal");
    auto s = Stream(nonce);
    std::array<std::byte, 64> polyKey{};
    // Drawing a full 64 bytes uses up block 0, although the tag needs only the first 32. Drawing
    // fewer would start the data in the middle of that block and break compatibility.
    s.XorKeyStream(polyKey);
    s.XorKeyStream(buf.first(n));
    // The tag covers ciphertext, so it has to be computed after the encryption.
    Tag(polyKey, aad, buf.first(n), buf.data() + n);
    return n + kTag;
  }

  Result<void> OpenDetached(std::span<const std::byte> nonce, std::span<std::byte> data,
                            std::span<const std::byte> tagIn,
                            std::span<const std::byte> aad) override {
    if (nonce.size() != NonceSize()) throw std::invalid_argument("aead: open");
    if (tagIn.size() != kTag) return Unexpected(ErrOpen());
    auto s = Stream(nonce);
    std::array<std::byte, 64> polyKey{};
    s.XorKeyStream(polyKey);
    std::byte tag[kTag];
    Tag(polyKey, aad, data, tag);
    // The comparison takes the same time wherever the tags differ. It comes before decryption, so
    // on a mismatch data still holds the untouched ciphertext.
    if (CRYPTO_memcmp(tag, tagIn.data(), kTag) != 0) return Unexpected(ErrOpen());
    s.XorKeyStream(data);
    return {};
  }

 private:
  // Block 0 gives the one-time key; the data starts at block 1.
  ChaChaStream Stream(std::span<const std::byte> nonce) const {
    if (!extended_) return ChaChaStream(std::span<const std::byte, 32>(key_), nonce, rounds_);
    // The 24-byte nonce is split: bytes 0 to 15 derive the subkey, and bytes 16 to 23 become bytes
    // 4 to 11 of the inner 12-byte nonce, whose first four bytes stay zero. The subkey uses the
    // same round count as the stream.
    auto sub = HChaCha(std::span<const std::byte, 32>(key_), nonce.first<16>(), rounds_);
    std::array<std::byte, 12> n12{};
    std::memcpy(n12.data() + 4, nonce.data() + 16, 8);
    return ChaChaStream(std::span<const std::byte, 32>(sub), n12, rounds_);
  }

  // The RFC 8439 tag over the first 32 keystream bytes.
  static void Tag(const std::array<std::byte, 64>& polyKey, std::span<const std::byte> aad,
                  std::span<const std::byte> ct, std::byte* out) {
    sodium_parts::Poly1305AeadTag(std::span<const std::byte, 32>(polyKey.data(), 32), aad, ct,
                                  out);
  }

  std::array<std::byte, 32> key_{};
  int rounds_;
  bool extended_;
};

// The length has to be checked here because FetchedAead would take a 20-byte key, for example, for
// an AES-256 one.
Result<AeadPtr> NewAES(Mode m, std::span<const std::byte> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Unexpected(AESKeySizeError(key.size()));
  return AeadPtr(std::make_unique<EvpAead>(m, key));
}

}  // namespace

const Error& ErrOpen() {
  // One shared instance is built on first use, so callers can keep the reference and compare
  // errors against it.
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

Error KeySizeError(std::size_t need) { return Errorf("key size error: need %d bytes", need); }

Result<AeadPtr> NewAESGCM(std::span<const std::byte> key) { return NewAES(Mode::GCM, key); }
Result<AeadPtr> NewAESCCM(std::span<const std::byte> key) { return NewAES(Mode::CCM, key); }

Result<AeadPtr> NewChacha20Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return AeadPtr(std::make_unique<EvpAead>(Mode::ChaChaPoly, key));
}

Result<AeadPtr> NewXChacha20Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return AeadPtr(std::make_unique<XChacha20Poly1305>(key));
}

// The extended flag picks the 24-byte nonce; NonceSize() then reports it, and both Seal and
// OpenDetached insist on it.
Result<AeadPtr> NewChachaPolyWithRounds(std::span<const std::byte> key, int rounds,
                                        bool extended) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return AeadPtr(std::make_unique<ChachaPolyRounds>(key, rounds, extended));
}

Result<AeadPtr> NewChacha8Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return AeadPtr(std::make_unique<ChachaPolyRounds>(key, 8, false));
}

Result<AeadPtr> NewXChacha8Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return AeadPtr(std::make_unique<ChachaPolyRounds>(key, 8, true));
}

}  // namespace veyra::crypto
