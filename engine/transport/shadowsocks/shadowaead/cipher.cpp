/*
 * Builds ciphers from a pre-shared key and an AEAD constructor. Make first runs the constructor on
 * the raw key, so a key it rejects is reported when the cipher is made and not at the first salt.
 * Encrypter then derives a subkey for each salt with HKDF-SHA1 and hands it to the same
 * constructor, leaving the cipher itself unchanged.
 */
#include "engine/transport/shadowsocks/shadowaead/cipher.h"

#include "engine/common/crypto/kdf.h"

namespace veyra::transport::shadowsocks::shadowaead {

namespace {

constexpr std::string_view kInfo = "ss-subkey";

Result<CipherPtr> Make(std::span<const std::byte> psk, crypto::AeadMaker make) {
  // The constructor checks the key length once here, so Encrypter cannot fail on it later.
  if (auto a = make(psk); !a) return Unexpected(a.error());
  return CipherPtr(std::make_shared<MetaCipher>(std::vector<std::byte>(psk.begin(), psk.end()), make));
}

}  // namespace

Result<crypto::AeadPtr> MetaCipher::Encrypter(std::span<const std::byte> salt) const {
  // The subkey is as long as the key, so the key may not exceed these 64 bytes.
  std::byte subkey[64];
  auto out = std::span(subkey, psk_.size());
  crypto::HKDFSHA1(psk_, salt, std::as_bytes(std::span(kInfo)), out);
  return make_(out);
}

Result<CipherPtr> AESGCM(std::span<const std::byte> psk) { return Make(psk, &crypto::NewAESGCM); }
Result<CipherPtr> AESCCM(std::span<const std::byte> psk) { return Make(psk, &crypto::NewAESCCM); }
Result<CipherPtr> Chacha20Poly1305(std::span<const std::byte> psk) {
  return Make(psk, &crypto::NewChacha20Poly1305);
}
Result<CipherPtr> XChacha20Poly1305(std::span<const std::byte> psk) {
  return Make(psk, &crypto::NewXChacha20Poly1305);
}
Result<CipherPtr> Chacha8Poly1305(std::span<const std::byte> psk) {
  return Make(psk, &crypto::NewChacha8Poly1305);
}
Result<CipherPtr> XChacha8Poly1305(std::span<const std::byte> psk) {
  return Make(psk, &crypto::NewXChacha20Poly1305);
}

const Error& ErrShortBuffer() { return veyra::ErrShortBuffer(); }
const Error& ErrShortPacket() {
  // Built on the first call and then kept, so comparison by identity holds across callers.
  static const Error e = Error::New("short packet");
  return e;
}
const Error& ErrZeroChunk() {
  static const Error e = Error::New("zero chunk");
  return e;
}

}  // namespace veyra::transport::shadowsocks::shadowaead
