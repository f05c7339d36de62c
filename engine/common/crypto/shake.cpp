// SHAKE128 over libgcrypt, whose extract step can be repeated (OpenSSL 3.0 squeezes only once),
// and the two HMACs over OpenSSL.
#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "engine/common/crypto/kdf.h"

namespace veyra::crypto {

namespace {

// Does the same start-up as EnsureGcrypt in gcmsiv.cpp. Each has its own static guard, but both
// ask the library first, so whichever runs later finds it initialized and changes nothing.
void EnsureGcryptReady() {
  static const bool done = [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)done;
}

// N must be the digest length of `md`. HmacInto returns the length written, or 0 on failure, so a
// failed computation and a mismatched N both throw.
template <std::size_t N>
std::array<std::byte, N> Hmac(const EVP_MD* md, std::span<const std::byte> key,
                              std::span<const std::byte> data) {
  std::array<std::byte, N> out{};
  if (HmacInto(md, key, data, out) != N) throw std::runtime_error("HMAC failed");
  return out;
}

}  // namespace

// Absorbs the whole seed here; the first Read ends the input phase, and later ones carry on with
// the output.
Shake128::Shake128(std::span<const std::byte> seed) {
  EnsureGcryptReady();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHAKE128, 0) != 0) throw std::runtime_error("SHAKE128 failed");
  gcry_md_write(h, seed.data(), seed.size());
  h_ = h;
}

Shake128::~Shake128() {
  // The move constructor leaves null in the source, so the handle is closed once, by its last
  // owner.
  if (h_ != nullptr) gcry_md_close(static_cast<gcry_md_hd_t>(h_));
}

void Shake128::Read(std::span<std::byte> out) {
  if (gcry_md_extract(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHAKE128, out.data(), out.size()) != 0)
    throw std::runtime_error("SHAKE128 failed");
}

// Advances the stream by two bytes: output 0x12, 0x34 gives 0x1234. Mixing it with Read therefore
// changes what both return next.
std::uint16_t Shake128::Next16() {
  std::array<std::byte, 2> b;
  Read(b);
  return std::uint16_t((std::to_integer<unsigned>(b[0]) << 8) | std::to_integer<unsigned>(b[1]));
}

std::array<std::byte, 32> HMACSHA256(std::span<const std::byte> key,
                                     std::span<const std::byte> data) {
  return Hmac<32>(EVP_sha256(), key, data);
}

std::array<std::byte, 16> HMACMD5(std::span<const std::byte> key, std::span<const std::byte> data) {
  return Hmac<16>(EVP_md5(), key, data);
}

}  // namespace veyra::crypto
