// Method name and password to a cipher that wraps stream and packet connections: AEAD, stream
// or pass-through. `Kdf` is the password-to-key derivation all Shadowsocks peers share.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/constant/conn.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"
#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"

namespace veyra::transport::shadowsocks::core {

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual constant::StreamPtr StreamConn(constant::StreamPtr c) const = 0;
  virtual constant::PacketConnPtr PacketConn(constant::PacketConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr c, std::vector<std::byte> key)
      : aead_(std::move(c)), Key(std::move(key)) {}
  constant::StreamPtr StreamConn(constant::StreamPtr c) const override;
  constant::PacketConnPtr PacketConn(constant::PacketConnPtr c) const override;
  const shadowaead::CipherPtr& Aead() const { return aead_; }

 private:
  shadowaead::CipherPtr aead_;

 public:
  const std::vector<std::byte> Key;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<std::byte> key)
      : stream_(std::move(c)), Key(std::move(key)) {}
  constant::StreamPtr StreamConn(constant::StreamPtr c) const override;
  constant::PacketConnPtr PacketConn(constant::PacketConnPtr c) const override;
  const shadowstream::CipherPtr& Stream() const { return stream_; }

 private:
  shadowstream::CipherPtr stream_;

 public:
  const std::vector<std::byte> Key;
};

// Case-insensitive name; empty `key` derives the key from `password`. Errors: "cipher not
// supported", KeySizeError for explicit keys of the wrong length.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::byte> key,
                             std::string_view password);

// EVP_BytesToKey with MD5, one round, no salt.
std::vector<std::byte> Kdf(std::string_view password, std::size_t keyLen);

}  // namespace veyra::transport::shadowsocks::core
