// The primitives of WireGuard's Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake: BLAKE2s-256,
// the 16-byte keyed BLAKE2s MAC, HMAC-BLAKE2s and its KDF chain, X25519, the transport AEAD
// (ChaCha20-Poly1305 with a 64-bit little-endian counter) and the cookie XAEAD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::transport::wireguard {

using Key = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

// BLAKE2s-256 over the concatenation of the parts.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac16 Mac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Key Hmac(Bytes key, std::initializer_list<Bytes> parts);
// The KDF chain: n outputs (1 to 3) of HMAC-BLAKE2s keyed by `key` over `input`.
void Kdf(Bytes key, Bytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// X25519. A new private key is random and clamped.
Key NewPrivateKey();
Key PublicKey(const Key& priv);
// The shared secret; an all-zero result (a low-order point) is an error.
Result<Key> SharedSecret(const Key& priv, const Key& pub);

// ChaCha20-Poly1305 with the nonce 0^32 || LE64(counter). `out` holds in.size() + 16 bytes.
void Seal(const Key& key, std::uint64_t counter, Bytes in, Bytes ad, std::span<std::uint8_t> out);
// Opens `in` (ciphertext then tag) into out (in.size() - 16 bytes); false when it does not check.
bool Open(const Key& key, std::uint64_t counter, Bytes in, Bytes ad, std::span<std::uint8_t> out);
// XChaCha20-Poly1305 with a 24-byte nonce, for cookie replies.
void XSeal(const Key& key, Bytes nonce, Bytes in, Bytes ad, std::span<std::uint8_t> out);
bool XOpen(const Key& key, Bytes nonce, Bytes in, Bytes ad, std::span<std::uint8_t> out);

// Keeps one session's two key schedules, so a packet costs no key set-up.
// Seal belongs to one thread at a time; Open may run on several threads at once (each thread
// opens with a context of its own).
class TransportCipher {
 public:
  TransportCipher(const Key& sendKey, const Key& recvKey);
  ~TransportCipher();
  TransportCipher(const TransportCipher&) = delete;
  TransportCipher& operator=(const TransportCipher&) = delete;
  void Seal(std::uint64_t counter, Bytes in, std::span<std::uint8_t> out);
  bool Open(std::uint64_t counter, Bytes in, std::span<std::uint8_t> out) const;

 private:
  void* enc_;
  Key recvKey_;
};

void RandomBytes(std::span<std::uint8_t> out);
// Compares in time that does not depend on the contents.
bool Equal(Bytes a, Bytes b);

// TAI64N of a wall-clock time in nanoseconds since the Unix epoch.
std::array<std::uint8_t, 12> Tai64n(std::int64_t unixNanos);

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace veyra::transport::wireguard
