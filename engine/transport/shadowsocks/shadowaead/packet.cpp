/*
 * Seals and opens single datagrams, each of which carries its own salt and so stands alone. Pack
 * draws a random salt into the front of the output, derives an AEAD from it and seals the
 * plaintext behind it; Unpack derives the same AEAD from the packet's salt and opens the rest. No
 * state passes from one packet to the next.
 */
#include "engine/transport/shadowsocks/shadowaead/packet.h"

#include <openssl/rand.h>

#include <cstring>

#include "engine/common/pool/allocator.h"

namespace veyra::transport::shadowsocks::shadowaead {

namespace {
// The nonce can stay constant because each packet's random salt gives it a subkey of its own.
constexpr std::byte kZeroNonce[32] = {};
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& c) {
  const std::size_t saltSize = c.SaltSize();
  if (dst.size() < saltSize) return Unexpected(ErrShortBuffer());
  // The salt is written before the plaintext is read, so a plaintext that lies inside dst must
  // start behind the first saltSize bytes.
  auto salt = dst.first(saltSize);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1)
    return Unexpected(Error::New("crypto/rand: failed to read random data"));
  auto aead = c.Encrypter(salt);
  if (!aead) return Unexpected(aead.error());
  const std::size_t tag = (*aead)->Overhead();
  // With a 32-byte salt and a 16-byte tag, an empty plaintext needs 32 + 0 + 16 = 48 bytes.
  if (dst.size() < saltSize + plaintext.size() + tag) return Unexpected(ErrShortBuffer());
  auto body = dst.subspan(saltSize);
  if (!plaintext.empty() && body.data() != plaintext.data()) std::memmove(body.data(), plaintext.data(), plaintext.size());
  std::size_t n = (*aead)->Seal(std::span(kZeroNonce).first((*aead)->NonceSize()), body,
                                plaintext.size());
  return dst.first(saltSize + n);
}

Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt,
                                    const Cipher& c) {
  const std::size_t saltSize = c.SaltSize();
  if (pkt.size() < saltSize) return Unexpected(ErrShortPacket());
  auto aead = c.Decrypter(pkt.first(saltSize));
  if (!aead) return Unexpected(aead.error());
  const std::size_t tag = (*aead)->Overhead();
  if (pkt.size() < saltSize + tag) return Unexpected(ErrShortPacket());
  if (saltSize + dst.size() + tag < pkt.size()) return Unexpected(ErrShortBuffer());
  auto sealed = pkt.subspan(saltSize);
  if (dst.data() != sealed.data()) std::memmove(dst.data(), sealed.data(), sealed.size());
  auto n = (*aead)->Open(std::span(kZeroNonce).first((*aead)->NonceSize()),
                         dst.first(sealed.size()));
  if (!n) return Unexpected(n.error());
  return dst.first(*n);
}

constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr up, CipherPtr cipher) {
  return std::make_unique<PacketConn>(std::move(up), std::move(cipher));
}

}  // namespace veyra::transport::shadowsocks::shadowaead
