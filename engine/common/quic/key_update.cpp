/*
 * Moves a connection's read and write keys through their generations together. Open picks the read
 * keys from the phase bit and the packet number. Update and a packet that opens under the next
 * keys both end in Rotate, which flips the phase and clears the per-phase state, while the failure
 * count carries on across phases.
 */
#include "engine/common/quic/key_update.h"

#include "engine/common/quic/errors.h"

namespace veyra::quic {

Result<OneRttKeys> OneRttKeys::New(const tls13::Suite& s, ByteView readSecret,
                                   ByteView writeSecret) {
  auto read = DirectionKeys::New(s, readSecret);
  if (!read) return Unexpected(read.error());
  auto write = DirectionKeys::New(s, writeSecret);
  if (!write) return Unexpected(write.error());
  auto next = read->cipher.Next();
  if (!next) return Unexpected(next.error());
  return OneRttKeys(std::move(read->cipher), std::move(*next), std::move(write->cipher),
                    std::move(read->hp), std::move(write->hp));
}

void OneRttKeys::OnPacketSent(std::uint64_t pn) {
  // The first number after a rotation marks where the phase begins, so packets must be reported in
  // ascending order.
  if (!firstSentInPhase_) firstSentInPhase_ = pn;
  ++sentInPhase_;
}

void OneRttKeys::OnPacketAcked(std::uint64_t pn) {
  if (firstSentInPhase_ && pn >= *firstSentInPhase_) phaseAcked_ = true;
}

bool OneRttKeys::UpdateDue(std::uint64_t interval) const {
  // Well before the limit, so that the peer's acknowledgement has time to arrive.
  const std::uint64_t limit = write_.ConfidentialityLimit() / 4 * 3;
  return (interval && sentInPhase_ >= interval) || sentInPhase_ >= limit;
}

Result<void> OneRttKeys::Rotate(Instant now) {
  // Both new keys are derived before a member changes, so a failure leaves the current keys whole.
  auto write = write_.Next();
  if (!write) return Unexpected(write.error());
  auto next = nextRead_.Next();
  if (!next) return Unexpected(next.error());
  prevRead_ = std::move(read_);
  read_ = std::move(nextRead_);
  nextRead_ = std::move(*next);
  write_ = std::move(*write);
  phase_ = !phase_;
  updatedAt_ = now;
  firstSentInPhase_.reset();
  firstRecvInPhase_.reset();
  phaseAcked_ = false;
  sentInPhase_ = 0;
  ++updates_;
  return {};
}

Result<void> OneRttKeys::Update(Instant now) {
  if (!phaseAcked_)
    return Unexpected(TransportError(Code::kKeyUpdateError, "key update before acknowledgement"));
  return Rotate(now);
}

Error OneRttKeys::CountFailure() {
  if (++failures_ >= read_.IntegrityLimit())
    return TransportError(Code::kAeadLimitReached, "too many packets failed authentication");
  return ErrDecrypt();
}

Result<std::size_t> OneRttKeys::Open(bool phaseBit, std::uint64_t pn, std::uint8_t* packet,
                                     std::size_t headerLen, std::size_t sealedLen, Instant now,
                                     Duration pto) {
  // Old keys expire lazily, when the next packet arrives.
  if (prevRead_ && now >= updatedAt_ + 3 * pto) prevRead_.reset();
  if (phaseBit == phase_) {
    auto n = read_.Open(pn, packet, headerLen, sealedLen);
    if (!n) return Unexpected(CountFailure());
    if (!firstRecvInPhase_ || pn < *firstRecvInPhase_) firstRecvInPhase_ = pn;
    return n;
  }
  // The other phase: a late packet of the previous keys, or the peer's update.
  if (prevRead_ && (!firstRecvInPhase_ || pn < *firstRecvInPhase_)) {
    // If 13 is the smallest number opened in this phase, 12 is tried with the old keys and 14 with
    // the next ones.
    auto n = prevRead_->Open(pn, packet, headerLen, sealedLen);
    if (!n) return Unexpected(CountFailure());
    return n;
  }
  // The keys rotate only after this succeeds, so a flipped phase bit alone cannot move them.
  auto n = nextRead_.Open(pn, packet, headerLen, sealedLen);
  if (!n) return Unexpected(CountFailure());
  // Our own update may have just been answered; otherwise the peer started one and our
  // write keys follow.
  if (auto r = Rotate(now); !r) return Unexpected(r.error());
  // Set after Rotate, which clears it.
  firstRecvInPhase_ = pn;
  return n;
}

}  // namespace veyra::quic
