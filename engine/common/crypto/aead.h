// One interface for authenticated ciphers that seal and open in place. An instance holds its
// key schedule (set once) and serves one task at a time; make one per direction.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "engine/common/errors/error.h"

namespace veyra::crypto {

// "cipher: message authentication failed"
const Error& ErrOpen();

class Aead {
 public:
  virtual ~Aead() = default;
  virtual std::size_t NonceSize() const = 0;
  // Tag bytes added by Seal.
  virtual std::size_t Overhead() const = 0;
  // Encrypts buf[0, n) in place and puts the tag behind it; buf must hold n + Overhead() bytes.
  // Returns n + Overhead().
  virtual std::size_t Seal(std::span<const std::byte> nonce, std::span<std::byte> buf,
                           std::size_t n, std::span<const std::byte> aad = {}) = 0;
  // Checks and decrypts `sealed` (ciphertext then tag) in place; the plaintext length, or
  // ErrOpen() (also for input shorter than the tag).
  Result<std::size_t> Open(std::span<const std::byte> nonce, std::span<std::byte> sealed,
                           std::span<const std::byte> aad = {}) {
    if (sealed.size() < Overhead()) return Unexpected(ErrOpen());
    const std::size_t n = sealed.size() - Overhead();
    if (auto r = OpenDetached(nonce, sealed.first(n), sealed.subspan(n), aad); !r)
      return Unexpected(r.error());
    return n;
  }
  // The same with the tag apart from the ciphertext (Overhead() bytes).
  virtual Result<void> OpenDetached(std::span<const std::byte> nonce, std::span<std::byte> data,
                                    std::span<const std::byte> tag,
                                    std::span<const std::byte> aad = {}) = 0;
};
using AeadPtr = std::unique_ptr<Aead>;
// Makes an instance for a key.
using AeadMaker = Result<AeadPtr> (*)(std::span<const std::byte> key);

// "key size error: need N bytes": the ChaCha constructors' error.
Error KeySizeError(std::size_t need);

// AES-GCM and AES-CCM (12-byte nonce, 16-byte tag); keys of 16, 24 or 32 bytes.
Result<AeadPtr> NewAESGCM(std::span<const std::byte> key);
Result<AeadPtr> NewAESCCM(std::span<const std::byte> key);
// ChaCha20-Poly1305 of RFC 8439 (12-byte nonce) and XChaCha20-Poly1305 (24-byte nonce).
Result<AeadPtr> NewChacha20Poly1305(std::span<const std::byte> key);
Result<AeadPtr> NewXChacha20Poly1305(std::span<const std::byte> key);
// The same constructions with 8 ChaCha rounds.
Result<AeadPtr> NewChacha8Poly1305(std::span<const std::byte> key);
Result<AeadPtr> NewXChacha8Poly1305(std::span<const std::byte> key);
// The ChaCha-Poly1305 construction with any round count (12-byte nonce, or 24 when extended).
Result<AeadPtr> NewChachaPolyWithRounds(std::span<const std::byte> key, int rounds,
                                        bool extended);

}  // namespace veyra::crypto
