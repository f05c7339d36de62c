#include "engine/transport/hysteria/obfs/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace veyra::transport::hysteria::obfs {

namespace {

// The key is hashed before the salt; both ends must keep this order or they derive different key
// streams.
std::array<std::byte, 32> Digest(std::span<const std::byte> key, std::span<const std::byte> salt) {
  std::array<std::byte, 32> d{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, key.data(), key.size()) != 1 ||
      EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(d.data()), &n) != 1)
    std::abort();  // SHA-256 is always there; failing here is a broken library
  EVP_MD_CTX_free(ctx);
  return d;
}

void Xor(const std::array<std::byte, 32>& k, std::span<const std::byte> in, std::byte* out) {
  // Whole 32-byte blocks first, in a loop the compiler can vectorise.
  std::size_t i = 0;
  for (; i + 32 <= in.size(); i += 32)
    for (std::size_t j = 0; j < 32; ++j) out[i + j] = in[i + j] ^ k[j];
  // The tail starts on a block boundary, so the key restarts at k[0]: of 70 bytes, the loop above
  // covers 0 to 63 and bytes 64 to 69 use k[0] to k[5].
  for (std::size_t j = 0; i < in.size(); ++i, ++j) out[i] = in[i] ^ k[j];
}

}  // namespace

std::size_t XPlusObfuscator::ObfuscateWithSalt(std::span<const std::byte, kXPlusSaltLen> salt,
                                               std::span<const std::byte> in,
                                               std::span<std::byte> out) const {
  if (out.size() < in.size() + kXPlusSaltLen) return 0;
  // `in` must not begin where `out` does: the salt goes in first and would overwrite payload that
  // has not been read yet.
  std::memmove(out.data(), salt.data(), kXPlusSaltLen);
  Xor(Digest(Key, salt), in, out.data() + kXPlusSaltLen);
  return in.size() + kXPlusSaltLen;
}

namespace {

// Salts drawn from the cryptographic generator 256 at a time: one call per datagram costs more
// than the key stream itself.
void NextSalt(std::array<std::byte, kXPlusSaltLen>& salt) {
  constexpr std::size_t kBatch = 256 * kXPlusSaltLen;
  thread_local std::array<unsigned char, kBatch> pool;
  // Starting at the end makes the first call on each thread fill its pool.
  thread_local std::size_t used = kBatch;
  if (used == kBatch) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) std::abort();
    used = 0;
  }
  std::memcpy(salt.data(), pool.data() + used, kXPlusSaltLen);
  // Each salt is handed out once.
  std::memset(pool.data() + used, 0, kXPlusSaltLen);
  used += kXPlusSaltLen;
}

}  // namespace

std::size_t XPlusObfuscator::Obfuscate(std::span<const std::byte> in,
                                       std::span<std::byte> out) const {
  std::array<std::byte, kXPlusSaltLen> salt;
  NextSalt(salt);
  return ObfuscateWithSalt(salt, in, out);
}

std::size_t XPlusObfuscator::Deobfuscate(std::span<const std::byte> in,
                                         std::span<std::byte> out) const {
  // A datagram of 16 bytes or fewer carries no payload. Testing this first also keeps the
  // subtraction from wrapping below zero.
  if (in.size() <= kXPlusSaltLen || out.size() < in.size() - kXPlusSaltLen) return 0;
  // Decoding in place works: the digest is taken before anything is written, and each byte read
  // then lies 16 ahead of the one written.
  Xor(Digest(Key, in.first(kXPlusSaltLen)), in.subspan(kXPlusSaltLen), out.data());
  return in.size() - kXPlusSaltLen;
}

std::size_t DummyObfuscator::Obfuscate(std::span<const std::byte> in,
                                       std::span<std::byte> out) const {
  const std::size_t n = std::min(in.size(), out.size());
  std::memmove(out.data(), in.data(), n);
  return n;
}

std::size_t DummyObfuscator::Deobfuscate(std::span<const std::byte> in,
                                         std::span<std::byte> out) const {
  if (out.size() < in.size()) return 0;
  std::memmove(out.data(), in.data(), in.size());
  return in.size();
}

}  // namespace veyra::transport::hysteria::obfs
