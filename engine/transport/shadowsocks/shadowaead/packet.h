// AEAD Shadowsocks datagrams: [salt][sealed payload + tag], nonce all zero.
#pragma once

#include <span>

#include "engine/transport/shadowsocks/cipher_packet_conn.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"

namespace veyra::transport::shadowsocks::shadowaead {

using constant::Task;

// The packet, a prefix of `dst`.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& c);
// The plaintext, a prefix of `dst`; `dst` may be the packet's own bytes behind the salt.
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt,
                                    const Cipher& c);

struct PacketCodec {
  using Cipher = shadowaead::Cipher;
  static std::size_t PrefixSize(const Cipher& c) { return c.SaltSize(); }
  static Result<std::span<std::byte>> Pack(std::span<std::byte> dst,
                                           std::span<const std::byte> plaintext, const Cipher& c) {
    return shadowaead::Pack(dst, plaintext, c);
  }
  static Result<std::span<std::byte>> Unpack(std::span<std::byte> dst,
                                             std::span<const std::byte> pkt, const Cipher& c) {
    return shadowaead::Unpack(dst, pkt, c);
  }
};
// Every datagram sealed on the way out and opened on the way in.
using PacketConn = CipherPacketConn<PacketCodec>;

constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr up, CipherPtr cipher);

}  // namespace veyra::transport::shadowsocks::shadowaead
