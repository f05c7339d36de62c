/*
 * Builds objects that XOR a keystream over data in place, with AES-CTR, AES-CFB and ChaCha20
 * running on OpenSSL and RC4 written out here. The factory functions check or arrange key and IV,
 * pick a cipher from a table fetched once, and hand back a stream behind the common interface. The
 * stream position lives in the object, so consecutive XorKeyStream calls continue one stream and
 * must follow the order of the data.
 */
#include "engine/common/crypto/stream.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "engine/common/crypto/chacha.h"
#include "engine/common/crypto/kdf.h"

namespace veyra::crypto {

namespace {

constexpr const char* kNames[7] = {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR", "AES-128-CFB",
                                   "AES-192-CFB", "AES-256-CFB", "ChaCha20"};

// Each cipher is fetched once and kept for the process.
const EVP_CIPHER* Fetched(const char* name) {
  // The cache is filled in the order of kNames, so an index found by name is valid in both arrays.
  // A failed fetch leaves a null entry, which makes the EvpStream constructor throw.
  static const auto cache = [] {
    std::array<EVP_CIPHER*, 7> c{};
    for (int i = 0; i < 7; ++i) c[i] = EVP_CIPHER_fetch(nullptr, kNames[i], nullptr);
    return c;
  }();
  for (int i = 0; i < 7; ++i)
    if (std::strcmp(kNames[i], name) == 0) return cache[i];
  return nullptr;
}

class EvpStream final : public XorStream {
 public:
  EvpStream(const EVP_CIPHER* c, const std::byte* key, const std::byte* iv, bool encrypt)
      : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr ||
        !EVP_CipherInit_ex2(ctx_, c, reinterpret_cast<const unsigned char*>(key),
                            reinterpret_cast<const unsigned char*>(iv), encrypt ? 1 : 0, nullptr))
      throw std::runtime_error("stream cipher set-up failed");
  }
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }

  // Encrypts or decrypts in place. These are stream modes, so a call may end in the middle of a
  // block and the next one resumes there.
  void XorKeyStream(std::span<std::byte> data) override {
    // EVP takes int lengths.
    while (!data.empty()) {
      // Pieces are capped at 1 GiB: 2.5 GiB of data takes passes of 1, 1 and 0.5 GiB.
      int n = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
      int out = 0;
      auto p = reinterpret_cast<unsigned char*>(data.data());
      EVP_CipherUpdate(ctx_, p, &out, p, n);
      data = data.subspan(n);
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class RC4 final : public XorStream {
 public:
  // Key scheduling: starts from the identity permutation and swaps entries as directed by the key,
  // repeating the key over 256 steps. The key must not be empty, because its length is the divisor
  // in i % key.size().
  explicit RC4(std::span<const std::byte> key) {
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<std::uint8_t>(j + s_[i] + std::uint8_t(key[i % key.size()]));
      std::swap(s_[i], s_[j]);
    }
  }
  void XorKeyStream(std::span<std::byte> data) override {
    for (auto& b : data) {
      // The casts to uint8_t wrap both indices modulo 256, as RC4 requires. They stay in the
      // object, so the next call picks up where this one stopped.
      i_ = static_cast<std::uint8_t>(i_ + 1);
      j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      b ^= std::byte(s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])]);
    }
  }

 private:
  std::array<std::uint8_t, 256> s_{};
  std::uint8_t i_ = 0, j_ = 0;
};

// `names` is ordered by key size: 128, 192, 256 bits. The key is checked before the IV, so when
// both are wrong the key error is reported.
Result<XorStreamPtr> NewAES(const char* const names[3], std::span<const std::byte> key,
                            std::span<const std::byte> iv, bool encrypt) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Unexpected(AESKeySizeError(key.size()));
  if (iv.size() != 16) return Unexpected(Error::New("cipher: IV length must equal block size"));
  const char* name = names[key.size() == 16 ? 0 : key.size() == 24 ? 1 : 2];
  return XorStreamPtr(std::make_unique<EvpStream>(Fetched(name), key.data(), iv.data(), encrypt));
}

}  // namespace

Result<XorStreamPtr> NewAESCTR(std::span<const std::byte> key, std::span<const std::byte> iv) {
  static const char* const names[3] = {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"};
  // CTR applies the same keystream in both directions, so one stream kind serves for encrypting
  // and decrypting and the flag is fixed.
  return NewAES(names, key, iv, true);
}

// The direction matters in CFB because the ciphertext is fed back: it is the output when
// encrypting and the input when decrypting.
Result<XorStreamPtr> NewAESCFB(std::span<const std::byte> key, std::span<const std::byte> iv,
                               bool encrypt) {
  static const char* const names[3] = {"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"};
  return NewAES(names, key, iv, encrypt);
}

XorStreamPtr NewChaCha20(std::span<const std::byte, 32> key, std::span<const std::byte> nonce) {
  // OpenSSL's ChaCha20 takes 16 bytes: the 32-bit block counter, then 12 nonce bytes; with the
  // next counter word zero that is also the 64-bit-counter form of the original cipher.
  std::array<std::byte, 16> iv{};
  // Declared outside the branches because `k` may point into it until the stream has been built.
  std::array<std::byte, 32> subkey{};
  const std::byte* k = key.data();
  if (nonce.size() == 12) {
    // Bytes 0-3 stay zero as the starting counter, and the nonce fills bytes 4-15.
    std::memcpy(iv.data() + 4, nonce.data(), 12);
  } else if (nonce.size() == 8) {
    std::memcpy(iv.data() + 8, nonce.data(), 8);
  } else if (nonce.size() == 24) {
    // XChaCha20: the first 16 nonce bytes and the key give a subkey, and the remaining 8 are
    // placed as an 8-byte nonce would be, in bytes 8-15 behind a zero counter.
    subkey = HChaCha(key, nonce.first<16>(), 20);
    k = subkey.data();
    std::memcpy(iv.data() + 8, nonce.data() + 16, 8);
  } else {
    throw std::invalid_argument("chacha20: bad nonce length");
  }
  return std::make_unique<EvpStream>(Fetched("ChaCha20"), k, iv.data(), true);
}

XorStreamPtr NewRC4(std::span<const std::byte> key) { return std::make_unique<RC4>(key); }

}  // namespace veyra::crypto
