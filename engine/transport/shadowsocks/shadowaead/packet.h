// AEAD Shadowsocks datagrams: [salt][sealed payload + tag], nonce all zero.
#pragma once

#include <span>

#include "engine/common/net/wrapper.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"

namespace veyra::transport::shadowsocks::shadowaead {

using constant::Task;

// The packet, a prefix of `dst`.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& c);
// The plaintext, a prefix of `dst`; `dst` may be the packet's own bytes behind the salt.
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt,
                                    const Cipher& c);

// Every datagram sealed on the way out and opened on the way in.
class PacketConn final : public net::PacketConnWrapper {
 public:
  PacketConn(constant::PacketConnPtr up, CipherPtr cipher)
      : PacketConnWrapper(std::move(up)), cipher_(std::move(cipher)) {}

  // PacketConn
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;

 private:
  CipherPtr cipher_;
};

constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr up, CipherPtr cipher);

}  // namespace veyra::transport::shadowsocks::shadowaead
