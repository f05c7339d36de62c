// Hashes and key derivations over OpenSSL, and the one-block AES encryption of headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "engine/common/errors/error.h"

namespace veyra::crypto {

std::array<std::byte, 16> MD5(std::span<const std::byte> a, std::span<const std::byte> b = {});

std::array<std::byte, 32> SHA256(std::span<const std::byte> data);

// OpenSSL looks an algorithm up by name on each use of a built-in digest pointer (EVP_sha256())
// and on each one-shot HMAC, which costs more than hashing a short message. Fetched gives the
// looked-up digest for SHA-256 and SHA-384 (others unchanged). HmacInto writes HMAC(key, data)
// into `out` (room for the digest) and returns its length (0: failed); each thread keeps one
// context per digest and re-keys it.
const EVP_MD* Fetched(const EVP_MD* md);
std::size_t HmacInto(const EVP_MD* md, std::span<const std::byte> key,
                     std::span<const std::byte> data, std::span<std::byte> out);
// PBKDF2 (RFC 8018) with HMAC-SHA-256; fills `out`.
void PBKDF2SHA256(std::span<const std::byte> password, std::span<const std::byte> salt,
                  int iterations, std::span<std::byte> out);

// HKDF (RFC 5869) with SHA-1; fills `out` (at most 255 * 20 bytes).
void HKDFSHA1(std::span<const std::byte> ikm, std::span<const std::byte> salt,
              std::span<const std::byte> info, std::span<std::byte> out);

// AES in ECB mode over single 16-byte blocks, the key set once.
class AESBlock {
 public:
  // A key of 16, 24 or 32 bytes, else "crypto/aes: invalid key size N".
  static Result<AESBlock> New(std::span<const std::byte> key);
  void Encrypt(std::span<const std::byte, 16> in, std::span<std::byte, 16> out) const;
  void Decrypt(std::span<const std::byte, 16> in, std::span<std::byte, 16> out) const;

 private:
  struct Ctx;
  std::shared_ptr<Ctx> ctx_;
};

// The AES key-size error of the platform.
Error AESKeySizeError(std::size_t n);

}  // namespace veyra::crypto

namespace veyra::crypto {

// SHAKE128 (FIPS 202) as an output stream: absorb once, then read any number of bytes in
// pieces; successive reads continue the output.
class Shake128 {
 public:
  explicit Shake128(std::span<const std::byte> seed);
  ~Shake128();
  Shake128(Shake128&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Shake128& operator=(Shake128&&) = delete;
  void Read(std::span<std::byte> out);
  // The next two output bytes, big-endian.
  std::uint16_t Next16();

 private:
  void* h_;
};

// HMAC-SHA-256 of `data` under `key`.
std::array<std::byte, 32> HMACSHA256(std::span<const std::byte> key,
                                     std::span<const std::byte> data);
// HMAC-MD5 of `data` under `key`.
std::array<std::byte, 16> HMACMD5(std::span<const std::byte> key, std::span<const std::byte> data);

}  // namespace veyra::crypto
