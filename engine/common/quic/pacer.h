// A byte budget that refills at a rate and lets one datagram leave when it holds one; the
// default controller paces with it at 1.25 times its window per smoothed RTT.
#pragma once

#include "engine/common/quic/congestion.h"

namespace veyra::quic {

class Pacer {
 public:
  explicit Pacer(ByteCount maxDatagramSize) : maxDatagram_(maxDatagramSize) {}
  // `bytesPerSecond` <= 0 turns pacing off.
  void SetRate(double bytesPerSecond) { rate_ = bytesPerSecond; }
  void SetMaxDatagramSize(ByteCount n) { maxDatagram_ = n; }
  void OnPacketSent(Instant at, ByteCount bytes);
  // Instant{} when a datagram may leave now; otherwise when it may.
  Instant TimeUntilSend() const;
  bool HasBudget(Instant now) const { return rate_ <= 0 || Budget(now) >= maxDatagram_; }

 private:
  ByteCount Budget(Instant now) const;
  ByteCount Burst() const;

  ByteCount maxDatagram_;
  double rate_ = 0;
  ByteCount budgetAtLastSent_ = 0;
  Instant lastSent_{};
};

}  // namespace veyra::quic
