// Packet protection: the AEAD over a packet's payload and the header protection over its
// first byte and packet number, keyed from TLS traffic secrets; Initial secrets from the
// client's first DCID; the key-update derivation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/common/crypto/aead.h"
#include "engine/common/errors/error.h"
#include "engine/common/quic/varint.h"
#include "engine/common/tls13/tls13.h"

namespace veyra::quic {

inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kHpSampleLen = 16;

// "quic: packet decryption failed": the packet is dropped.
const Error& ErrDecrypt();

// The header-protection mask function of one direction.
class HeaderProtection {
 public:
  static Result<HeaderProtection> New(const tls13::Suite& s, ByteView secret);
  // Five mask bytes for a 16-byte sample.
  std::array<std::uint8_t, 5> Mask(const std::uint8_t* sample) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// AEAD keys of one direction and one key phase.
class PacketCipher {
 public:
  static Result<PacketCipher> New(const tls13::Suite& s, ByteView secret);
  // The keys of the next key phase ("quic ku"); header protection does not change.
  Result<PacketCipher> Next() const;
  // Encrypts packet[headerLen, headerLen + payloadLen) in place with the header as associated
  // data and puts the tag behind it; returns the packet's full length.
  std::size_t Seal(std::uint64_t pn, std::uint8_t* packet, std::size_t headerLen,
                   std::size_t payloadLen) const;
  // Decrypts packet[headerLen, headerLen + sealedLen) in place; the plaintext length.
  Result<std::size_t> Open(std::uint64_t pn, std::uint8_t* packet, std::size_t headerLen,
                           std::size_t sealedLen) const;
  const tls13::Suite& Suite() const { return suite_; }
  ByteView Secret() const { return secret_; }
  // Packets one key may protect, and forged packets it may reject, before it must change.
  std::uint64_t ConfidentialityLimit() const;
  std::uint64_t IntegrityLimit() const;

 private:
  void Nonce(std::uint64_t pn, std::uint8_t out[12]) const;

  tls13::Suite suite_;
  tls13::Bytes secret_;
  std::array<std::uint8_t, 12> iv_{};
  std::shared_ptr<crypto::Aead> aead_;
};

// Both halves of one direction's protection.
struct DirectionKeys {
  PacketCipher cipher;
  HeaderProtection hp;
  static Result<DirectionKeys> New(const tls13::Suite& s, ByteView secret);
};

// The Initial secrets of version 1 for the client's first DCID.
struct InitialSecrets {
  tls13::Bytes client, server;
};
InitialSecrets DeriveInitialSecrets(ByteView dcid);
// The same with the salt of `version`: 1, or draft-29 (0xff00001d), which clients still send
// and an observer of Initials reads; other versions have none here.
std::optional<InitialSecrets> DeriveInitialSecrets(ByteView dcid, std::uint32_t version);
// The suite Initial packets use (AES-128-GCM with SHA-256).
const tls13::Suite& InitialSuite();

// Masks the first byte and the `pnLen` packet-number bytes at `pnOffset`; the packet holds at
// least pnOffset + 4 + 16 bytes.
void ApplyHeaderProtection(const HeaderProtection& hp, std::uint8_t* packet, std::size_t pnOffset,
                           int pnLen);

struct UnmaskedHeader {
  std::uint8_t first = 0;
  int pnLen = 0;
  std::uint64_t truncatedPn = 0;
};
// Removes header protection in place from a packet of `packetLen` bytes whose packet number
// starts at `pnOffset`; fails when the packet is too short for the sample.
Result<UnmaskedHeader> RemoveHeaderProtection(const HeaderProtection& hp, std::uint8_t* packet,
                                              std::size_t packetLen, std::size_t pnOffset);

}  // namespace veyra::quic
