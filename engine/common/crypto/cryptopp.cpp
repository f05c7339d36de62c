// LEA-GCM and Rabbit-Poly1305 over Crypto++ (Poly1305 comes from libsodium).
#include <crypto++/gcm.h>
#include <crypto++/lea.h>
#include <crypto++/rabbit.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "engine/common/crypto/aead_extra.h"
#include "engine/common/crypto/cryptopp_parts.h"
#include "engine/common/crypto/sodium_parts.h"
#include "engine/common/errors/gofmt.h"

namespace veyra::crypto {

namespace {

constexpr std::size_t kTag = 16;

inline CryptoPP::byte* C(std::byte* p) { return reinterpret_cast<CryptoPP::byte*>(p); }
inline const CryptoPP::byte* C(const std::byte* p) {
  return reinterpret_cast<const CryptoPP::byte*>(p);
}

// Crypto++ 8.7's Rabbit gives a wrong (all-zero) output when input and output are the same
// buffer, so data goes through a scratch block.
void RabbitInPlace(CryptoPP::SymmetricCipher& r, std::byte* p, std::size_t n) {
  // Data moves through in pieces of up to 4096 bytes: n = 10000 takes passes of 4096, 4096 and
  // 1808. The cipher object keeps its keystream position between ProcessData calls, so the pieces
  // join into one continuous stream.
  CryptoPP::byte tmp[4096];
  while (n > 0) {
    std::size_t k = std::min(n, sizeof tmp);
    r.ProcessData(tmp, C(p), k);
    std::memcpy(p, tmp, k);
    p += k;
    n -= k;
  }
  // The scratch block still holds the last cipher output, which is plaintext when a message is
  // being opened, so it is cleared before the function returns.
  sodium_parts::Wipe(std::as_writable_bytes(std::span(tmp)));
}

// Keyed once, then given a nonce per message. Seal and OpenDetached change the state inside enc_
// and dec_, so two threads must not use the same instance at once.
class LeaGcm final : public Aead {
 public:
  explicit LeaGcm(std::span<const std::byte> key) {
    // SetKeyWithIV wants an IV along with the key. This one encrypts no message, because Seal and
    // OpenDetached pass their own nonce.
    const CryptoPP::byte iv[12] = {};
    enc_.SetKeyWithIV(C(key.data()), key.size(), iv, sizeof iv);
    dec_.SetKeyWithIV(C(key.data()), key.size(), iv, sizeof iv);
  }
  std::size_t NonceSize() const override { return 12; }
  std::size_t Overhead() const override { return kTag; }

  // Encrypts the first n bytes of `buf` in place and puts the tag right behind them. With n = 100
  // the buffer needs at least 116 bytes and the return value is 116. A wrong nonce length or a
  // short buffer counts as a caller error and throws.
  std::size_t Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, std::size_t n,
                   std::span<const std::byte> aad) override {
    if (nonce.size() != 12 || buf.size() < n + kTag) throw std::invalid_argument("aead: seal");
    enc_.EncryptAndAuthenticate(C(buf.data()), C(buf.data() + n), kTag, C(nonce.data()), 12,
                                C(aad.data()), aad.size(), C(buf.data()), n);
    return n + kTag;
  }

  Result<void> OpenDetached(std::span<const std::byte> nonce, std::span<std::byte> data,
                            std::span<const std::byte> tag,
                            std::span<const std::byte> aad) override {
    if (nonce.size() != 12) throw std::invalid_argument("aead: open");
    // A tag of the wrong length gives the same error as a tag that does not match, while a wrong
    // nonce length throws.
    if (tag.size() != kTag) return Unexpected(ErrOpen());
    // The tag is checked after decryption, so a mismatch wipes what was decrypted.
    if (!dec_.DecryptAndVerify(C(data.data()), C(tag.data()), kTag, C(nonce.data()), 12,
                               C(aad.data()), aad.size(), C(data.data()), data.size())) {
      sodium_parts::Wipe(data);
      return Unexpected(ErrOpen());
    }
    return {};
  }

 private:
  CryptoPP::GCM<CryptoPP::LEA>::Encryption enc_;
  CryptoPP::GCM<CryptoPP::LEA>::Decryption dec_;
};

// Encrypt-then-MAC with a fresh Poly1305 key per nonce. The one cipher object serves both
// directions, since Rabbit XORs a keystream and applying it twice restores the data. Both
// directions go through Start, which moves the shared r_, so calls on an instance must not
// overlap.
class RabbitPoly1305 final : public Aead {
 public:
  explicit RabbitPoly1305(std::span<const std::byte> key) {
    const CryptoPP::byte iv[8] = {};
    r_.SetKeyWithIV(C(key.data()), key.size(), iv, sizeof iv);
  }
  std::size_t NonceSize() const override { return 8; }
  std::size_t Overhead() const override { return kTag; }

  std::size_t Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, std::size_t n,
                   std::span<const std::byte> aad) override {
    if (nonce.size() != 8 || buf.size() < n + kTag) throw std::invalid_argument("aead: seal");
    // Start has to run first: it loads the nonce and leaves r_ at keystream byte 64, where the
    // message's own keystream begins.
    auto polyKey = Start(nonce);
    RabbitInPlace(r_, buf.data(), n);
    // The tag covers the ciphertext, so it is computed after the encryption. It lands at buf + n,
    // outside the range being authenticated.
    sodium_parts::Poly1305AeadTag(std::span<const std::byte, 32>(polyKey.data(), 32), aad,
                                  buf.first(n), buf.data() + n);
    sodium_parts::Wipe(polyKey);
    return n + kTag;
  }

  Result<void> OpenDetached(std::span<const std::byte> nonce, std::span<std::byte> data,
                            std::span<const std::byte> tag,
                            std::span<const std::byte> aad) override {
    if (nonce.size() != 8) throw std::invalid_argument("aead: open");
    if (tag.size() != kTag) return Unexpected(ErrOpen());
    // Start also leaves r_ in position for the decryption below; the tag computation does not
    // touch the cipher.
    auto polyKey = Start(nonce);
    std::byte want[kTag];
    sodium_parts::Poly1305AeadTag(std::span<const std::byte, 32>(polyKey.data(), 32), aad, data,
                                  want);
    sodium_parts::Wipe(polyKey);
    // The check comes before decryption, so on a mismatch `data` still holds the unchanged
    // ciphertext, unlike LeaGcm, which has to wipe it.
    if (!sodium_parts::Equal16(want, tag.data())) return Unexpected(ErrOpen());
    RabbitInPlace(r_, data.data(), data.size());
    return {};
  }

 private:
  // Keystream bytes 0-63: the first 32 are the one-time key, the rest are skipped.
  std::array<std::byte, 64> Start(std::span<const std::byte> nonce) {
    r_.Resynchronize(C(nonce.data()), 8);
    static constexpr CryptoPP::byte kZero[64] = {};
    std::array<std::byte, 64> ks;
    // XORing zeros yields the bare keystream. Input and output are separate buffers here, so no
    // scratch block is needed.
    r_.ProcessData(C(ks.data()), kZero, ks.size());
    return ks;
  }
  CryptoPP::RabbitWithIV::Encryption r_;
};

}  // namespace

Result<AeadPtr> NewLEAGCM(std::span<const std::byte> key) {
  // Checked here so that a bad length comes back as an error value; Crypto++ itself would throw
  // from the constructor.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Unexpected(Errorf("crypto/lea: invalid key size %d", key.size()));
  return AeadPtr(std::make_unique<LeaGcm>(key));
}

Result<AeadPtr> NewRabbitPoly1305(std::span<const std::byte> key) {
  if (key.size() != 16) return Unexpected(KeySizeError(16));
  return AeadPtr(std::make_unique<RabbitPoly1305>(key));
}

namespace cryptopp_parts {

// `in` and `out` each point to 16 bytes, LEA's block size.
void LEAEncryptBlock(std::span<const std::byte> key, const std::byte* in, std::byte* out) {
  CryptoPP::LEA::Encryption e(C(key.data()), key.size());
  e.ProcessBlock(C(in), C(out));
}

void RabbitXor(std::span<const std::byte> key, std::span<const std::byte> iv,
               std::span<std::byte> data) {
  // Each call builds a new cipher, so the keystream starts at byte 0, whereas RabbitPoly1305
  // encrypts from byte 64. Only the pointer of a non-empty `iv` is passed on, so it must hold the
  // 8 bytes Rabbit reads.
  if (iv.empty()) {
    CryptoPP::Rabbit::Encryption r(C(key.data()), key.size());
    RabbitInPlace(r, data.data(), data.size());
  } else {
    CryptoPP::RabbitWithIV::Encryption r(C(key.data()), key.size(), C(iv.data()));
    RabbitInPlace(r, data.data(), data.size());
  }
}

}  // namespace cryptopp_parts

}  // namespace veyra::crypto
