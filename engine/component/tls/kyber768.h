// Kyber768, the round-3 CRYSTALS-Kyber KEM (k = 3, eta1 = eta2 = 2, du = 10, dv = 4), as the
// X25519Kyber768Draft00 key share uses it. Hashes and XOFs come from libcrypto (SHA3-256,
// SHA3-512, SHAKE128, SHAKE256); the lattice arithmetic is plain modular arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veyra::component::tls::kyber768 {

inline constexpr std::size_t kPublicKeySize = 1184;
inline constexpr std::size_t kSecretKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 32;

using Seed = std::span<const std::uint8_t, kSeedSize>;

// A key pair from `d` (the seed of the public matrix and the secret) and `z` (the implicit
// rejection value kept in the secret key). False only when libcrypto fails.
bool KeyPair(Seed d, Seed z, std::span<std::uint8_t, kPublicKeySize> pk,
             std::span<std::uint8_t, kSecretKeySize> sk);

// Encapsulates to `pk` with the message randomness `m` (hashed first, as round 3 does).
bool Encapsulate(std::span<const std::uint8_t, kPublicKeySize> pk, Seed m,
                 std::span<std::uint8_t, kCiphertextSize> ct,
                 std::span<std::uint8_t, kSharedSecretSize> ss);

// The shared secret of `ct`; a ciphertext that does not re-encrypt gives the implicit-rejection
// secret (derived from z), never an error.
bool Decapsulate(std::span<const std::uint8_t, kSecretKeySize> sk,
                 std::span<const std::uint8_t, kCiphertextSize> ct,
                 std::span<std::uint8_t, kSharedSecretSize> ss);

}  // namespace veyra::component::tls::kyber768
