// More authenticated ciphers behind the in-place interface of aead.h, each with a 16-byte tag.
// Key and nonce sizes in bytes are given with each constructor; a key of another length gives
// KeySizeError (or the AES key-size error for AES-GCM-SIV).
#pragma once

#include <span>

#include "engine/common/crypto/aead.h"

namespace veyra::crypto {

// AES-GCM-SIV of RFC 8452: key 16 or 32, nonce 12.
Result<AeadPtr> NewAESGCMSIV(std::span<const std::byte> key);
// AEGIS-128L (key 16, nonce 16) and AEGIS-256 (key 32, nonce 32), 128-bit tags.
Result<AeadPtr> NewAEGIS128L(std::span<const std::byte> key);
Result<AeadPtr> NewAEGIS256(std::span<const std::byte> key);
// AEZ v5 with a 16-byte expansion: key 48, nonce 12; the associated data is one string.
Result<AeadPtr> NewAEZ(std::span<const std::byte> key);
// Deoxys-II-256-128: key 32, nonce 15.
Result<AeadPtr> NewDeoxysII256(std::span<const std::byte> key);
// The RFC 8439 construction with Rabbit in place of ChaCha20: key 16, nonce 8 (Rabbit's IV);
// keystream bytes 0-31 are the Poly1305 key and the data is encrypted from byte 64 on.
Result<AeadPtr> NewRabbitPoly1305(std::span<const std::byte> key);
// GCM over the LEA block cipher: key 16, 24 or 32, nonce 12.
Result<AeadPtr> NewLEAGCM(std::span<const std::byte> key);

}  // namespace veyra::crypto
