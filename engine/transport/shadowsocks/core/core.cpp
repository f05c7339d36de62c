/*
 * Turns a cipher name plus a key or password into a shared object that wraps stream and packet
 * connections. PickCipher upper-cases the name, maps short spellings through kAliases, then
 * searches the AEAD table and after it the stream table; the matching row gives the key size and
 * the factory. The key comes from the caller or from Kdf and is kept next to the cipher record.
 * Framing is left to the shadowaead and shadowstream functions, so the objects here hold no state
 * of a single connection.
 */
#include "engine/transport/shadowsocks/core/core.h"

#include <algorithm>
#include <cctype>

#include "engine/common/crypto/kdf.h"
#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"

namespace veyra::transport::shadowsocks::core {

namespace {

// Hands back the very connection it was given, so no salt, IV or encryption is added. PickCipher
// returns it before it looks at the key.
class Dummy final : public Cipher {
 public:
  constant::StreamPtr StreamConn(constant::StreamPtr c) const override { return c; }
  constant::PacketConnPtr PacketConn(constant::PacketConnPtr c) const override { return c; }
};

// The factory gets only the key, so the AES rows of one mode share a function and the key length
// selects AES-128, 192 or 256.
struct AeadEntry {
  std::string_view name;
  std::size_t keySize;
  Result<shadowaead::CipherPtr> (*make)(std::span<const std::byte>);
};
// Names here must be upper case: PickCipher compares them with the upper-cased input, so a
// lower-case row could not match.
constexpr AeadEntry kAeads[] = {
    {"AEAD_AES_128_GCM", 16, &shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, &shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, &shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, &shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, &shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, &shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", 32, &shadowaead::XChacha8Poly1305},
    {"AEAD_AES_128_CCM", 16, &shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, &shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, &shadowaead::AESCCM},
};

struct StreamEntry {
  std::string_view name;
  std::size_t keySize;
  Result<shadowstream::CipherPtr> (*make)(std::span<const std::byte>);
};
constexpr StreamEntry kStreams[] = {
    {"RC4-MD5", 16, &shadowstream::RC4MD5},          {"AES-128-CTR", 16, &shadowstream::AESCTR},
    {"AES-192-CTR", 24, &shadowstream::AESCTR},      {"AES-256-CTR", 32, &shadowstream::AESCTR},
    {"AES-128-CFB", 16, &shadowstream::AESCFB},      {"AES-192-CFB", 24, &shadowstream::AESCFB},
    {"AES-256-CFB", 32, &shadowstream::AESCFB},      {"CHACHA20", 32, &shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, &shadowstream::Chacha20IETF},
    {"XCHACHA20", 32, &shadowstream::Xchacha20},
};

// The right side must be a name in kAeads. No right side is also a left side, so the loop in
// PickCipher cannot rewrite a name twice.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
};

}  // namespace

constant::StreamPtr AeadCipher::StreamConn(constant::StreamPtr c) const {
  return shadowaead::NewConn(std::move(c), aead_);
}
constant::PacketConnPtr AeadCipher::PacketConn(constant::PacketConnPtr c) const {
  return shadowaead::NewPacketConn(std::move(c), aead_);
}
constant::StreamPtr StreamCipher::StreamConn(constant::StreamPtr c) const {
  return shadowstream::NewConn(std::move(c), stream_);
}
constant::PacketConnPtr StreamCipher::PacketConn(constant::PacketConnPtr c) const {
  return shadowstream::NewPacketConn(std::move(c), stream_);
}

// The first block is MD5(password), each later one MD5(previous block, password). A 24-byte key
// takes two blocks, 32 bytes, and is cut to 24, so a shorter key is a prefix of a longer one from
// the same password.
std::vector<std::byte> Kdf(std::string_view password, std::size_t keyLen) {
  auto pw = std::as_bytes(std::span(password.data(), password.size()));
  std::vector<std::byte> out;
  std::array<std::byte, 16> prev{};
  bool first = true;
  while (out.size() < keyLen) {
    prev = first ? crypto::MD5(pw) : crypto::MD5(prev, pw);
    first = false;
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(keyLen);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::byte> key,
                             std::string_view password) {
  std::string up(name);
  // toupper is undefined for negative char values, hence the unsigned char parameter.
  std::transform(up.begin(), up.end(), up.begin(),
                 [](unsigned char ch) { return char(std::toupper(ch)); });
  if (up == "DUMMY") return CipherPtr(std::make_shared<Dummy>());
  for (const auto& [from, to] : kAliases)
    if (up == from) up = std::string(to);
  // Runs only once a row is found, because the size to derive or to check comes from that row. A
  // given key wins over the password and is copied, as the span belongs to the caller.
  auto keyFor = [&](std::size_t size) -> Result<std::vector<std::byte>> {
    if (key.empty()) return Kdf(password, size);
    if (key.size() != size) return Unexpected(crypto::KeySizeError(size));
    return std::vector<std::byte>(key.begin(), key.end());
  };
  for (const auto& e : kAeads) {
    if (up != e.name) continue;
    auto k = keyFor(e.keySize);
    if (!k) return Unexpected(k.error());
    // The factory must see the key before it is moved into the cipher object.
    auto c = e.make(*k);
    if (!c) return Unexpected(c.error());
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*c), std::move(*k)));
  }
  for (const auto& e : kStreams) {
    if (up != e.name) continue;
    auto k = keyFor(e.keySize);
    if (!k) return Unexpected(k.error());
    auto c = e.make(*k);
    if (!c) return Unexpected(c.error());
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*c), std::move(*k)));
  }
  return Unexpected(Error::New("cipher not supported"));
}

}  // namespace veyra::transport::shadowsocks::core
