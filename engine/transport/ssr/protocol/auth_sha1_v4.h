// "auth_sha1_v4": a first frame with an auth block and a keyed SHA-1 checksum, then frames with
// a CRC-guarded length and an Adler-32, each padded with random bytes. TCP only.
#pragma once

#include "engine/transport/ssr/protocol/protocol.h"

namespace veyra::transport::ssr::protocol {

class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(Base b);

  Result<void> Decode(pool::Buffer& dst, pool::Buffer& src) override;
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> data) override { return data; }
  Result<void> Encode(pool::Buffer& dst, std::span<const std::byte> data) override;
  Result<void> EncodePacket(pool::Buffer& dst, std::span<const std::byte> data) override {
    dst.Write(data);
    return {};
  }
  constant::PacketConnPtr PacketConn(constant::PacketConnPtr pc) const override { return pc; }
  constant::StreamPtr StreamConn(constant::StreamPtr c,
                                 std::span<const std::byte> iv) const override;

  // Frame sizes.
  static constexpr std::size_t kMaxChunk = 8100;

 private:
  AuthSHA1V4(const AuthSHA1V4& proxy, AuthData a, std::span<const std::byte> iv);
  std::size_t RandDataLength(std::size_t d);
  void AppendRandom(std::vector<std::byte>& frame, std::size_t r);
  void PackData(pool::Buffer& dst, std::span<const std::byte> data);
  void PackAuthData(pool::Buffer& dst, std::span<const std::byte> data);

  Base base_;
  std::shared_ptr<SharedAuthData> shared_;  // the proxy's identifiers
  // Per connection.
  AuthData auth_;
  std::vector<std::byte> iv_;
  bool hasSentHeader_ = false;  // encoding side
  bool rawTrans_ = false;       // decoding side
};

}  // namespace veyra::transport::ssr::protocol
