// Internal: the Crypto++ pieces (LEA, Rabbit) the library calls rest on, for the published
// vectors.
#pragma once

#include <cstddef>
#include <span>

namespace veyra::crypto::cryptopp_parts {

// One LEA block encryption under a 16, 24 or 32-byte key.
void LEAEncryptBlock(std::span<const std::byte> key, const std::byte* in, std::byte* out);
// XORs Rabbit's keystream (RabbitWithIV for an 8-byte IV, plain Rabbit for none) over `data`.
void RabbitXor(std::span<const std::byte> key, std::span<const std::byte> iv,
               std::span<std::byte> data);

}  // namespace veyra::crypto::cryptopp_parts
