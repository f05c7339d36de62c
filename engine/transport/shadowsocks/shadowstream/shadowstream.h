// The legacy, unauthenticated Shadowsocks stream ciphers: per direction a random IV, then the
// data XORed with the key stream; per datagram its own IV.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/crypto/stream.h"
#include "engine/common/net/wrapper.h"
#include "engine/transport/shadowsocks/cipher_packet_conn.h"

namespace veyra::transport::shadowsocks::shadowstream {

using constant::Task;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual std::size_t IVSize() const = 0;
  virtual crypto::XorStreamPtr Encrypter(std::span<const std::byte> iv) const = 0;
  virtual crypto::XorStreamPtr Decrypter(std::span<const std::byte> iv) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> AESCTR(std::span<const std::byte> key);
Result<CipherPtr> AESCFB(std::span<const std::byte> key);
Result<CipherPtr> Chacha20IETF(std::span<const std::byte> key);
Result<CipherPtr> Xchacha20(std::span<const std::byte> key);
// 64-bit nonce form; the key length is checked by the registry.
Result<CipherPtr> ChaCha20(std::span<const std::byte> key);
// RC4 keyed with MD5(key || IV).
Result<CipherPtr> RC4MD5(std::span<const std::byte> key);

const Error& ErrShortPacket();  // "short packet", this package's own value

inline constexpr std::size_t kWorkSize = 2048;

// A stream whose both directions go through the cipher. The IVs can be fixed before data flows.
class Conn final : public net::StreamWrapper {
 public:
  Conn(constant::StreamPtr up, CipherPtr cipher);

  // Stream
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  int NativeHandle() override { return -1; }

  // The IV the first write sends, drawn once.
  Result<std::span<const std::byte>> ObtainWriteIV();
  // The peer's IV, read from the stream once.
  Task<Result<std::span<const std::byte>>> ObtainReadIV();
  // Writes `prefix` then `data` through the cipher with one write of the wire (the IV, when
  // not sent yet, goes first in that write).
  Task<Result<std::size_t>> WriteWithPrefix(std::span<const std::byte> prefix,
                                            std::span<const std::byte> data);

 private:
  CipherPtr cipher_;
  std::optional<std::vector<std::byte>> writeIV_, readIV_;
  crypto::XorStreamPtr enc_, dec_;
  bool ivSent_ = false;
  std::array<std::byte, kWorkSize> wbuf_{};
};

constant::StreamPtr NewConn(constant::StreamPtr up, CipherPtr cipher);

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& c);
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt,
                                    const Cipher& c);

struct PacketCodec {
  using Cipher = shadowstream::Cipher;
  static std::size_t PrefixSize(const Cipher& c) { return c.IVSize(); }
  static Result<std::span<std::byte>> Pack(std::span<std::byte> dst,
                                           std::span<const std::byte> plaintext, const Cipher& c) {
    return shadowstream::Pack(dst, plaintext, c);
  }
  static Result<std::span<std::byte>> Unpack(std::span<std::byte> dst,
                                             std::span<const std::byte> pkt, const Cipher& c) {
    return shadowstream::Unpack(dst, pkt, c);
  }
};
using PacketConn = CipherPacketConn<PacketCodec>;

constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr up, CipherPtr cipher);

}  // namespace veyra::transport::shadowsocks::shadowstream
