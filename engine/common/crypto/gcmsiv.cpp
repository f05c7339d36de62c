// AES-GCM-SIV (RFC 8452) over libgcrypt.
#include <gcrypt.h>

#include <stdexcept>

#include "engine/common/crypto/aead_extra.h"
#include "engine/common/crypto/kdf.h"
#include "engine/common/crypto/sodium_parts.h"

namespace veyra::crypto {

namespace {

constexpr std::size_t kTag = 16;

// Brings libgcrypt up once per process; the static initializer makes concurrent first calls wait.
// If the library already reports finished initialization, its settings are left alone. Otherwise
// the version check must come first and the finished flag last, with secure memory switched off in
// between.
void EnsureGcrypt() {
  static const bool done = [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)done;
}

// One handle, keyed once; each message resets it and sets its nonce. The mode takes the whole
// message in one call.
class AesGcmSiv final : public Aead {
 public:
  explicit AesGcmSiv(std::span<const std::byte> key) {
    EnsureGcrypt();
    // The factory admits 16 and 32-byte keys, so anything other than 16 means AES-256 here.
    int algo = key.size() == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256;
    if (gcry_cipher_open(&h_, algo, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0 ||
        gcry_cipher_setkey(h_, key.data(), key.size()) != 0)
      throw std::runtime_error("AES-GCM-SIV set-up failed");
  }
  ~AesGcmSiv() override { gcry_cipher_close(h_); }
  std::size_t NonceSize() const override { return 12; }
  std::size_t Overhead() const override { return kTag; }

  std::size_t Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, std::size_t n,
                   std::span<const std::byte> aad) override {
    if (nonce.size() != 12 || buf.size() < n + kTag) throw std::invalid_argument("aead: seal");
    // The order matters: nonce and additional data go in first, then gcry_cipher_final announces
    // that the next call carries the whole message, and the tag can be read only after encryption.
    // The && chain stops at the first failing step.
    bool ok = Start(nonce, aad) && gcry_cipher_final(h_) == 0 &&
              gcry_cipher_encrypt(h_, buf.data(), n, nullptr, 0) == 0 &&
              gcry_cipher_gettag(h_, buf.data() + n, kTag) == 0;
    if (!ok) throw std::runtime_error("aead: seal failed");
    return n + kTag;
  }

  Result<void> OpenDetached(std::span<const std::byte> nonce, std::span<std::byte> data,
                            std::span<const std::byte> tag,
                            std::span<const std::byte> aad) override {
    if (nonce.size() != 12) throw std::invalid_argument("aead: open");
    if (tag.size() != kTag) return Unexpected(ErrOpen());
    // In GCM-SIV the tag also sets the starting counter for decryption, so it must be supplied
    // before the data. gcry_cipher_decrypt then verifies it and reports a mismatch through its
    // return value.
    bool ok = Start(nonce, aad) && gcry_cipher_set_decryption_tag(h_, tag.data(), kTag) == 0 &&
              gcry_cipher_final(h_) == 0 &&
              gcry_cipher_decrypt(h_, data.data(), data.size(), nullptr, 0) == 0;
    // Decryption works in place, so after a failure `data` may hold unauthenticated plaintext. It
    // is wiped whichever step failed, which means the ciphertext is lost too.
    if (!ok) {
      sodium_parts::Wipe(data);
      return Unexpected(ErrOpen());
    }
    return {};
  }

 private:
  // Resetting drops the previous message's state but keeps the key. Empty additional data skips
  // the authenticate call and counts as success.
  bool Start(std::span<const std::byte> nonce, std::span<const std::byte> aad) {
    if (gcry_cipher_reset(h_) != 0 || gcry_cipher_setiv(h_, nonce.data(), nonce.size()) != 0)
      return false;
    return aad.empty() || gcry_cipher_authenticate(h_, aad.data(), aad.size()) == 0;
  }
  gcry_cipher_hd_t h_ = nullptr;
};

}  // namespace

Result<AeadPtr> NewAESGCMSIV(std::span<const std::byte> key) {
  // GCM-SIV is defined for 128 and 256-bit AES keys, so 24 bytes is refused here although AESBlock
  // accepts it.
  if (key.size() != 16 && key.size() != 32) return Unexpected(AESKeySizeError(key.size()));
  return AeadPtr(std::make_unique<AesGcmSiv>(key));
}

}  // namespace veyra::crypto
