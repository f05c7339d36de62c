// Internal: the ciphers built on the AES round (AEGIS, Deoxys-II, AEZ), compiled twice: once
// with AES-NI and once with a portable constant-time round. Modes() picks by CPU flag; the
// others are here for tests and benchmarks. The table passes plain pointers and spans so the
// AES-NI file instantiates no library template that other files share (the linker could
// otherwise keep its copy, built for AES-NI, for the whole program).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/common/crypto/aead.h"

namespace veyra::crypto::aes_modes {

using AdList = std::vector<std::span<const std::byte>>;

struct Table {
  AeadPtr (*aegis128l)(std::span<const std::byte, 16> key);
  AeadPtr (*aegis256)(std::span<const std::byte, 32> key);
  AeadPtr (*deoxys)(std::span<const std::byte, 32> key);
  // AEZ takes the extracted 48-byte key.
  AeadPtr (*aez)(std::span<const std::byte, 48> key);
  // One AES round: MixColumns(ShiftRows(SubBytes(in))) ^ rk.
  void (*round)(const std::byte* in, const std::byte* rk, std::byte* out);
  // AEZ v5 with any nonce, associated data vector and expansion, for the published vectors.
  // Encrypt writes msg.size() + tau bytes to `out`; Decrypt opens buf[0, len) in place.
  void (*aezEncrypt)(std::span<const std::byte, 48> key, std::span<const std::byte> nonce,
                     const AdList& ad, std::size_t tau, std::span<const std::byte> msg,
                     std::byte* out);
  bool (*aezDecrypt)(std::span<const std::byte, 48> key, std::span<const std::byte> nonce,
                     const AdList& ad, std::size_t tau, std::byte* buf, std::size_t len);
  // AEZ-hash of [nonce] + ad with the expansion given in bits.
  std::array<std::byte, 16> (*aezHash)(std::span<const std::byte, 48> key,
                                       std::span<const std::byte> nonce, const AdList& ad,
                                       unsigned tauBits);
  void (*aezPrf)(std::span<const std::byte, 48> key, std::span<const std::byte, 16> delta,
                 std::size_t tau, std::byte* out);
};

// Null where the processor lacks AES-NI.
const Table* NiTable();
const Table& SoftTable();
// The AES-NI table where the processor has it, else the portable one.
const Table& Modes();

}  // namespace veyra::crypto::aes_modes
