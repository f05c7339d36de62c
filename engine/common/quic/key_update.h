// The 1-RTT keys of one connection and their updates: the key phase bit, the next read keys
// ready for a peer's update, the previous read keys for late packets until three PTOs after an
// update, our own updates once the current phase is acknowledged, and the AEAD limits.
#pragma once

#include <optional>

#include "engine/common/quic/congestion.h"
#include "engine/common/quic/protection.h"

namespace veyra::quic {

class OneRttKeys {
 public:
  // From the handshake's application traffic secrets.
  static Result<OneRttKeys> New(const tls13::Suite& s, ByteView readSecret, ByteView writeSecret);

  // Sending.
  bool KeyPhase() const { return phase_; }
  const PacketCipher& WriteCipher() const { return write_; }
  const HeaderProtection& WriteHp() const { return writeHp_; }
  void OnPacketSent(std::uint64_t pn);
  void OnPacketAcked(std::uint64_t pn);
  // An update may start: the handshake is confirmed (the caller's part) and a packet of the
  // current phase was acknowledged.
  bool UpdatePermitted() const { return phaseAcked_; }
  // Packets sent under the current write key.
  std::uint64_t SentInPhase() const { return sentInPhase_; }
  // Our update is due: `interval` packets (0: none) or near the confidentiality limit.
  bool UpdateDue(std::uint64_t interval) const;
  // Starts an update: both directions move to the next keys. Fails unless permitted.
  Result<void> Update(Instant now);
  std::uint64_t Updates() const { return updates_; }

  // Receiving.
  const HeaderProtection& ReadHp() const { return readHp_; }
  // Opens a packet whose key phase bit is `phaseBit`; follows a peer's update. A failure is
  // ErrDecrypt (the packet is dropped) or, past the integrity limit, AEAD_LIMIT_REACHED.
  // `pto` is the current probe time-out: previous keys live three of them after an update.
  Result<std::size_t> Open(bool phaseBit, std::uint64_t pn, std::uint8_t* packet,
                           std::size_t headerLen, std::size_t sealedLen, Instant now, Duration pto);

 private:
  OneRttKeys(PacketCipher read, PacketCipher next, PacketCipher write, HeaderProtection readHp,
             HeaderProtection writeHp)
      : read_(std::move(read)),
        nextRead_(std::move(next)),
        write_(std::move(write)),
        readHp_(std::move(readHp)),
        writeHp_(std::move(writeHp)) {}
  Result<void> Rotate(Instant now);
  Error CountFailure();

  PacketCipher read_, nextRead_, write_;
  std::optional<PacketCipher> prevRead_;
  HeaderProtection readHp_, writeHp_;
  bool phase_ = false;
  Instant updatedAt_{};
  std::optional<std::uint64_t> firstSentInPhase_;
  std::optional<std::uint64_t> firstRecvInPhase_;  // smallest packet opened in this phase
  bool phaseAcked_ = false;
  std::uint64_t sentInPhase_ = 0;
  std::uint64_t failures_ = 0;
  std::uint64_t updates_ = 0;
};

}  // namespace veyra::quic
