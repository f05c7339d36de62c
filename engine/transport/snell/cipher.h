// The Snell cipher for the AEAD chunk stream: the subkey of each direction is argon2id of the
// pre-shared key and that direction's 16-byte salt.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/transport/shadowsocks/shadowaead/cipher.h"

namespace veyra::transport::snell {

inline constexpr int kVersion1 = 1;
inline constexpr int kVersion2 = 2;
inline constexpr int kVersion3 = 3;
inline constexpr std::size_t kSaltSize = 16;

// argon2id (RFC 9106): 3 passes, 8 KiB, 1 lane, 32 bytes out.
Result<std::array<std::byte, 32>> DeriveKey(std::span<const std::byte> psk,
                                            std::span<const std::byte> salt);

class snellCipher final : public shadowsocks::shadowaead::Cipher {
 public:
  snellCipher(std::vector<std::byte> psk, std::size_t keySize, crypto::AeadMaker makeAEAD)
      : psk_(std::move(psk)), keySize_(keySize), makeAEAD_(makeAEAD) {}

  std::size_t SaltSize() const override { return kSaltSize; }
  // Both directions derive the same way from their own salt.
  Result<crypto::AeadPtr> Encrypter(std::span<const std::byte> salt) const override;
  Result<crypto::AeadPtr> Decrypter(std::span<const std::byte> salt) const override {
    return Encrypter(salt);
  }

 private:
  std::vector<std::byte> psk_;
  std::size_t keySize_;
  crypto::AeadMaker makeAEAD_;
};

// Version 1: ChaCha20-Poly1305 with all 32 bytes; versions 2 and 3: AES-128-GCM with the first
// 16.
shadowsocks::shadowaead::CipherPtr NewCipher(std::span<const std::byte> psk, int version);

}  // namespace veyra::transport::snell
