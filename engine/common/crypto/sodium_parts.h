// Internal: the libsodium pieces the other ciphers borrow, so libsodium's headers stay in one
// file of this set.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace veyra::crypto::sodium_parts {

// AEZ's Extract: a 48-byte key as it is, any other the 48-byte BLAKE2b digest of it.
std::array<std::byte, 48> AezExtract(std::span<const std::byte> key);

// The Poly1305 tag of the RFC 8439 AEAD layout: aad, padding, ciphertext, padding, the two
// lengths as 64-bit little-endian numbers.
void Poly1305AeadTag(std::span<const std::byte, 32> key, std::span<const std::byte> aad,
                     std::span<const std::byte> ct, std::byte* out16);

// Constant-time comparison of 16 bytes.
bool Equal16(const std::byte* a, const std::byte* b);

// Clears memory the compiler may not drop.
void Wipe(std::span<std::byte> b);

}  // namespace veyra::crypto::sodium_parts
