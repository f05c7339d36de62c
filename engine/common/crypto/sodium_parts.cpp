/*
 * Wraps a few libsodium primitives behind std::byte spans for the other ciphers. The BLAKE2b and
 * Poly1305 paths initialize libsodium on first use; comparison and wiping call straight through.
 * No state is kept between calls apart from that one-time initialization.
 */
#include "engine/common/crypto/sodium_parts.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace veyra::crypto::sodium_parts {

namespace {

inline const unsigned char* U(const std::byte* p) {
  return reinterpret_cast<const unsigned char*>(p);
}

void EnsureSodium() {
  static const int done = sodium_init();
  (void)done;
}

}  // namespace

std::array<std::byte, 48> AezExtract(std::span<const std::byte> key) {
  std::array<std::byte, 48> out;
  // A 48-byte key returns early, before libsodium is needed. Other lengths are hashed without a
  // BLAKE2b key.
  if (key.size() == 48) {
    std::memcpy(out.data(), key.data(), 48);
    return out;
  }
  EnsureSodium();
  crypto_generichash_blake2b(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                             U(key.data()), key.size(), nullptr, 0);
  return out;
}

void Poly1305AeadTag(std::span<const std::byte, 32> key, std::span<const std::byte> aad,
                     std::span<const std::byte> ct, std::byte* out16) {
  EnsureSodium();
  static constexpr unsigned char kZero[16] = {};
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, U(key.data()));
  crypto_onetimeauth_poly1305_update(&st, U(aad.data()), aad.size());
  // Zero bytes fill up to the next multiple of 16: 20 bytes of aad need 12, while 16 or 0 bytes
  // need none. The outer % 16 turns a full 16 into 0.
  crypto_onetimeauth_poly1305_update(&st, kZero, (16 - aad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, U(ct.data()), ct.size());
  crypto_onetimeauth_poly1305_update(&st, kZero, (16 - ct.size() % 16) % 16);
  unsigned char lens[16];
  std::uint64_t a = aad.size(), c = ct.size();
  for (int i = 0; i < 8; ++i) {
    // Lowest byte first: a length of 300 (0x12C) is stored as 0x2C, 0x01 and six zeros. The aad
    // length fills bytes 0-7 and the ciphertext length bytes 8-15.
    lens[i] = static_cast<unsigned char>(a >> (8 * i));
    lens[8 + i] = static_cast<unsigned char>(c >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&st, lens, 16);
  crypto_onetimeauth_poly1305_final(&st, reinterpret_cast<unsigned char*>(out16));
  // The state contains key material, so it is cleared before it leaves scope.
  sodium_memzero(&st, sizeof st);
}

bool Equal16(const std::byte* a, const std::byte* b) { return crypto_verify_16(U(a), U(b)) == 0; }

void Wipe(std::span<std::byte> b) { sodium_memzero(b.data(), b.size()); }

}  // namespace veyra::crypto::sodium_parts
