// One direction of a VMess body: the chunked format (optional SHAKE128 length masking, global
// padding and authenticated length) for every body security, or the unchunked stream. A codec
// only: the connection reads the bytes it asks for and hands them in.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/kdf.h"
#include "engine/common/crypto/stream.h"
#include "engine/transport/vmess/header.h"

namespace veyra::transport::vmess {

// The most a written chunk takes on the wire, length field and padding included.
inline constexpr std::size_t kMaxWriteChunk = 8192;
// The largest chunk length a reader accepts.
inline constexpr std::size_t kMaxReadChunk = 65535;

class BodyCodec {
 public:
  // `sec` is the wire security (Zero is sent as None without the chunk bit). For Legacy,
  // `cfb` is the direction's AES-128-CFB stream; null means checksummed but not encrypted
  // (the response body of an AEAD header with legacy security, as deployed servers send it).
  static std::unique_ptr<BodyCodec> New(Security sec, std::uint8_t option, const Bytes16& key,
                                        const Bytes16& iv, crypto::XorStreamPtr cfb);
  ~BodyCodec();

  bool Chunked() const { return chunked_; }
  // Unchunked bodies: the bytes pass through this (decrypted or encrypted in place).
  void Transform(std::span<std::byte> data);

  // Writer. The most payload one chunk carries within kMaxWriteChunk.
  std::size_t MaxPayload() const;
  // Appends one chunk of `payload` (at most MaxPayload(); empty: the end-of-stream chunk).
  void Seal(std::span<const std::byte> payload, std::vector<std::byte>& out);

  // Reader. The length field's size, then the chunk's byte count after it (checked against
  // kMaxReadChunk and the overhead), then the payload opened in place.
  std::size_t SizeBytes() const { return authLen_ ? 18 : 2; }
  Result<std::size_t> OpenSize(std::span<std::byte> field);
  Result<std::span<std::byte>> OpenChunk(std::span<std::byte> chunk);

 private:
  BodyCodec() = default;
  std::size_t Overhead() const;
  std::array<std::byte, 12> Nonce(std::uint16_t& counter) const;

  Security sec_ = Security::None;
  bool chunked_ = false;
  bool masking_ = false;
  bool padding_ = false;
  bool authLen_ = false;
  Bytes16 iv_{};
  crypto::AeadPtr aead_;
  crypto::AeadPtr lenAead_;
  crypto::XorStreamPtr cfb_;
  bool legacyChecksum_ = false;
  std::optional<crypto::Shake128> shake_;
  std::uint16_t counter_ = 0;
  std::uint16_t lenCounter_ = 0;
  std::size_t pendingPadding_ = 0;  // reader: padding of the chunk whose size was opened
};

// The ChaCha20-Poly1305 key of a 16-byte body key: MD5(k) || MD5(MD5(k)).
std::array<std::byte, 32> ChachaKey(const Bytes16& k);

}  // namespace veyra::transport::vmess
