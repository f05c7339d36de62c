// The AEAD form of Shadowsocks: a salt per direction (or per datagram) and a subkey from the
// pre-shared key and the salt. A Cipher is immutable and shared by every connection.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/common/errors/error.h"

namespace veyra::transport::shadowsocks::shadowaead {

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual std::size_t SaltSize() const = 0;
  // An AEAD instance for this salt, for sealing (Encrypter) or opening (Decrypter).
  virtual Result<crypto::AeadPtr> Encrypter(std::span<const std::byte> salt) const = 0;
  virtual Result<crypto::AeadPtr> Decrypter(std::span<const std::byte> salt) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// The SIP004 record: subkey = HKDF-SHA1(psk, salt, "ss-subkey"), then the constructor.
class MetaCipher final : public Cipher {
 public:
  MetaCipher(std::vector<std::byte> psk, crypto::AeadMaker make)
      : psk_(std::move(psk)), make_(make) {}
  std::size_t SaltSize() const override { return psk_.size() > 16 ? psk_.size() : 16; }
  Result<crypto::AeadPtr> Encrypter(std::span<const std::byte> salt) const override;
  Result<crypto::AeadPtr> Decrypter(std::span<const std::byte> salt) const override {
    return Encrypter(salt);
  }

 private:
  std::vector<std::byte> psk_;
  crypto::AeadMaker make_;
};

// The constructors. A key of the wrong length gives the AES key-size error or KeySizeError.
Result<CipherPtr> AESGCM(std::span<const std::byte> psk);
Result<CipherPtr> AESCCM(std::span<const std::byte> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const std::byte> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const std::byte> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const std::byte> psk);
// Kept for configurations that name it: the 20-round XChaCha20-Poly1305 under another name.
Result<CipherPtr> XChacha8Poly1305(std::span<const std::byte> psk);

// Error values compared by identity.
const Error& ErrShortBuffer();  // "short buffer" (the engine's shared value)
const Error& ErrShortPacket();  // "short packet"
const Error& ErrZeroChunk();    // "zero chunk"

}  // namespace veyra::transport::shadowsocks::shadowaead
