// Datagrams sealed on the way out and opened on the way in, for the ciphers whose packet is
// [prefix][body]: the AEAD (salt prefix) and stream (IV prefix) forms. `Codec` gives:
//   using Cipher;  static std::size_t PrefixSize(const Cipher&);
//   static Result<std::span<std::byte>> Pack(dst, plaintext, const Cipher&);
//   static Result<std::span<std::byte>> Unpack(dst, pkt, const Cipher&);
#pragma once

#include <cstring>
#include <memory>
#include <span>

#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"

namespace veyra::transport::shadowsocks {

template <class Codec>
class CipherPacketConn final : public net::PacketConnWrapper {
 public:
  using Cipher = typename Codec::Cipher;
  CipherPacketConn(constant::PacketConnPtr up, std::shared_ptr<const Cipher> cipher)
      : PacketConnWrapper(std::move(up)), cipher_(std::move(cipher)) {}

  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override {
    auto r = co_await up_->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    auto [n, from] = *r;
    const std::size_t prefix = Codec::PrefixSize(*cipher_);
    auto plain = Codec::Unpack(buf.size() > prefix ? buf.subspan(prefix) : std::span<std::byte>(),
                               buf.first(n), *cipher_);
    if (!plain) co_return Unexpected(plain.error());
    std::memmove(buf.data(), plain->data(), plain->size());
    co_return std::pair{plain->size(), from};
  }

  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    auto r = co_await up_->WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    const std::size_t prefix = Codec::PrefixSize(*cipher_);
    auto data = std::span(const_cast<std::byte*>(r->data.data()), r->data.size());
    auto plain = Codec::Unpack(data.size() > prefix ? data.subspan(prefix) : std::span<std::byte>(),
                               data, *cipher_);
    if (!plain) {
      if (r->release) r->release();
      co_return Unexpected(plain.error());
    }
    r->data = *plain;
    co_return std::move(*r);
  }

  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) override {
    pool::Bytes buf = pool::Get(65536);
    auto pkt = Codec::Pack(buf.Span(), data, *cipher_);
    if (!pkt) co_return Unexpected(pkt.error());
    auto r = co_await up_->WriteTo(*pkt, to);
    if (!r) co_return Unexpected(r.error());
    co_return data.size();
  }

 private:
  std::shared_ptr<const Cipher> cipher_;
};

}  // namespace veyra::transport::shadowsocks
