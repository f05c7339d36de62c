// "auth_chain_a" and "auth_chain_b": an RC4 layer keyed from the user key and the first client
// hash; every frame's HMAC masks the next frame's length and seeds its padding, and the data
// sits at a position inside the padding that the peer recomputes from the same hash. The two
// differ only in the padding-length rule; auth_chain_b draws frame sizes from lists made from
// the key.
#pragma once

#include "engine/common/crypto/stream.h"
#include "engine/transport/ssr/protocol/protocol.h"
#include "engine/transport/ssr/tools/tools.h"

namespace veyra::transport::ssr::protocol {

class AuthChain final : public Protocol {
 public:
  enum class Rule { A, B };
  AuthChain(Base b, Rule rule);

  Result<void> Decode(pool::Buffer& dst, pool::Buffer& src) override;
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> data) override;
  Result<void> Encode(pool::Buffer& dst, std::span<const std::byte> data) override;
  Result<void> EncodePacket(pool::Buffer& dst, std::span<const std::byte> data) override;
  constant::PacketConnPtr PacketConn(constant::PacketConnPtr pc) const override;
  constant::StreamPtr StreamConn(constant::StreamPtr c,
                                 std::span<const std::byte> iv) const override;

  static constexpr std::size_t kMaxChunk = 2800;
  using Hash = std::array<std::byte, 16>;

  // The connection's own value, for tests and fuzzing.
  std::unique_ptr<AuthChain> NewConnection(std::span<const std::byte> iv) const;
  // The padding length for d data bytes after hash h, seeding g.
  std::size_t RandLength(std::size_t d, const Hash& h, tools::XorShift128Plus& g) const;
  const std::vector<std::size_t>& DataSizeList() const { return sizes1_; }
  const std::vector<std::size_t>& DataSizeList2() const { return sizes2_; }

 private:
  AuthChain(const AuthChain& proxy, AuthData a, std::span<const std::byte> iv);
  void InitDataSize();
  void PackData(pool::Buffer& dst, std::span<const std::byte> data);
  void PackAuthData(pool::Buffer& dst, std::span<const std::byte> data);
  crypto::XorStreamPtr PacketRC4(const Hash& h) const;

  Base base_;
  std::shared_ptr<SharedAuthData> shared_;
  std::shared_ptr<const UserData> user_;
  std::string_view salt_;
  Rule rule_;
  std::vector<std::size_t> sizes1_, sizes2_;  // auth_chain_b
  // Per connection.
  AuthData auth_;
  std::vector<std::byte> iv_;
  // Encoding side.
  bool hasSentHeader_ = false;
  std::uint32_t packID_ = 1;
  Hash lastClientHash_{};
  crypto::XorStreamPtr encrypter_;
  tools::XorShift128Plus randomClient_;
  std::vector<std::byte> sendKey_, frame_, plain_;
  // Decoding side (set up by the first Encode).
  bool rawTrans_ = false;
  bool gotFirstFrame_ = false;  // recvID_ wraps, so it cannot tell the first frame
  std::uint32_t recvID_ = 1;
  Hash lastServerHash_{};
  crypto::XorStreamPtr decrypter_;
  tools::XorShift128Plus randomServer_;
  std::vector<std::byte> recvKey_, data_;
};

}  // namespace veyra::transport::ssr::protocol
