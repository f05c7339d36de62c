/*
 * Supplies the chunk stream with its AEADs: NewCipher picks key size and algorithm by version, and
 * Encrypter turns each salt into a key through DeriveKey. Nothing changes after construction, so
 * one cipher serves both directions.
 */
#include "engine/transport/snell/cipher.h"

#include <argon2.h>

#include "engine/common/errors/gofmt.h"

namespace veyra::transport::snell {

Result<std::array<std::byte, 32>> DeriveKey(std::span<const std::byte> psk,
                                            std::span<const std::byte> salt) {
  std::array<std::byte, 32> out{};
  int rc = argon2id_hash_raw(3, 8, 1, psk.data(), psk.size(), salt.data(), salt.size(), out.data(),
                             out.size());
  if (rc != ARGON2_OK) return Unexpected(Errorf("snell: argon2id: %s", argon2_error_message(rc)));
  return out;
}

Result<crypto::AeadPtr> snellCipher::Encrypter(std::span<const std::byte> salt) const {
  auto key = DeriveKey(psk_, salt);
  if (!key) return Unexpected(key.error());
  // Cut from the full 32 bytes: argon2 mixes the output length into its hash, so asking for 16
  // would give a different key.
  return makeAEAD_(std::span(*key).first(keySize_));
}

shadowsocks::shadowaead::CipherPtr NewCipher(std::span<const std::byte> psk, int version) {
  std::vector<std::byte> k(psk.begin(), psk.end());
  if (version == kVersion1)
    return std::make_shared<snellCipher>(std::move(k), 32, &crypto::NewChacha20Poly1305);
  return std::make_shared<snellCipher>(std::move(k), 16, &crypto::NewAESGCM);
}

}  // namespace veyra::transport::snell
