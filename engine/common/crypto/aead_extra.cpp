/*
 * Checks the key length, then lets the table from aes_modes::Modes() build the cipher. The check
 * must come first, since first<N>() needs at least N bytes and would silently cut a longer key
 * down to its first N.
 */
#include "engine/common/crypto/aead_extra.h"

#include "engine/common/crypto/aes_modes.h"

namespace veyra::crypto {

Result<AeadPtr> NewAEGIS128L(std::span<const std::byte> key) {
  if (key.size() != 16) return Unexpected(KeySizeError(16));
  return aes_modes::Modes().aegis128l(key.first<16>());
}

Result<AeadPtr> NewAEGIS256(std::span<const std::byte> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return aes_modes::Modes().aegis256(key.first<32>());
}

Result<AeadPtr> NewAEZ(std::span<const std::byte> key) {
  if (key.size() != 48) return Unexpected(KeySizeError(48));
  return aes_modes::Modes().aez(key.first<48>());
}

Result<AeadPtr> NewDeoxysII256(std::span<const std::byte> key) {
  if (key.size() != 32) return Unexpected(KeySizeError(32));
  return aes_modes::Modes().deoxys(key.first<32>());
}

}  // namespace veyra::crypto
