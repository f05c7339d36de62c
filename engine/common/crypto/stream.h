// Key streams that XOR data in place (the legacy stream ciphers). An instance keeps its position
// and serves one task at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "engine/common/errors/error.h"

namespace veyra::crypto {

class XorStream {
 public:
  virtual ~XorStream() = default;
  virtual void XorKeyStream(std::span<std::byte> data) = 0;
};
using XorStreamPtr = std::unique_ptr<XorStream>;

// AES-CTR with `iv` as the first 128-bit big-endian counter block.
Result<XorStreamPtr> NewAESCTR(std::span<const std::byte> key, std::span<const std::byte> iv);
// AES-CFB128, encrypting or decrypting.
Result<XorStreamPtr> NewAESCFB(std::span<const std::byte> key, std::span<const std::byte> iv,
                               bool encrypt);
// ChaCha20 with a 12-byte nonce (RFC 8439, counter from 0), an 8-byte nonce (the original form,
// 64-bit counter) or a 24-byte nonce (XChaCha20). The key is 32 bytes.
XorStreamPtr NewChaCha20(std::span<const std::byte, 32> key, std::span<const std::byte> nonce);
// RC4 with a key of any length from 1 to 256 bytes.
XorStreamPtr NewRC4(std::span<const std::byte> key);

}  // namespace veyra::crypto
