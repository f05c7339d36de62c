// "auth_aes128_md5" and "auth_aes128_sha1": an auth head frame whose identity block is
// AES-encrypted, then frames whose length and contents are signed with an HMAC keyed by the
// user key and a frame counter. Datagrams carry the user id and a short HMAC.
#pragma once

#include "engine/transport/ssr/protocol/protocol.h"

namespace veyra::transport::ssr::protocol {

class AuthAES128 final : public Protocol {
 public:
  using HmacFn = std::vector<std::byte> (*)(std::span<const std::byte>, std::span<const std::byte>);
  struct Function {
    std::string_view salt;
    HmacFn hmac;
    UserKeyForm keyForm;
  };
  static const Function& MD5();
  static const Function& SHA1();

  AuthAES128(Base b, const Function& fn);

  Result<void> Decode(pool::Buffer& dst, pool::Buffer& src) override;
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> data) override;
  Result<void> Encode(pool::Buffer& dst, std::span<const std::byte> data) override;
  Result<void> EncodePacket(pool::Buffer& dst, std::span<const std::byte> data) override;
  constant::PacketConnPtr PacketConn(constant::PacketConnPtr pc) const override;
  constant::StreamPtr StreamConn(constant::StreamPtr c,
                                 std::span<const std::byte> iv) const override;

  // The padding of a data frame of d bytes from a write of f bytes in all.
  static std::size_t RandDataLengthForPackData(std::size_t d, std::size_t f, int overhead,
                                               tools::Source& rnd);

  static constexpr std::size_t kMaxChunk = 8100;
  // The connection's own value, for tests and fuzzing.
  std::unique_ptr<AuthAES128> NewConnection(std::span<const std::byte> iv) const;

 private:
  AuthAES128(const AuthAES128& proxy, AuthData a, std::span<const std::byte> iv);
  void FrameKey(std::vector<std::byte>& key, std::uint32_t n) const;
  void PackData(pool::Buffer& dst, std::span<const std::byte> data, std::size_t total);
  void PackAuthData(pool::Buffer& dst, std::span<const std::byte> data);

  Base base_;
  std::shared_ptr<SharedAuthData> shared_;
  const Function* fn_;
  std::shared_ptr<const UserData> user_;
  // Per connection.
  AuthData auth_;
  std::vector<std::byte> iv_;
  bool hasSentHeader_ = false;  // encoding side
  std::uint32_t packID_ = 1;
  std::vector<std::byte> sendKey_, frame_;
  bool rawTrans_ = false;  // decoding side
  std::uint32_t recvID_ = 1;
  std::vector<std::byte> recvKey_;
};

}  // namespace veyra::transport::ssr::protocol
