// A token bucket that lets a datagram leave when it holds one, refilled at the rate its sender
// gives in bytes per second. The burst is 2 ms at the rate or ten datagrams, whichever is more.
// A rate of zero counts as 1 byte/s; an unbounded rate saturates, so nothing is held back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/transport/tuic/congestion/units.h"

namespace veyra::transport::tuic::congestion {

class Pacer {
 public:
  using RateFn = std::function<std::uint64_t()>;  // bytes per second
  // `initialBudget` empty: the burst size at construction.
  Pacer(RateFn rate, ByteCount maxDatagramSize, std::optional<ByteCount> initialBudget = {});

  void SentPacket(Instant sentTime, ByteCount size);
  ByteCount Budget(Instant now) const;
  // Instant{} when a datagram may leave now.
  Instant TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }
  ByteCount MaxBurstSize() const;

 private:
  std::uint64_t Rate() const;

  RateFn rate_;
  ByteCount maxDatagramSize_;
  ByteCount budgetAtLastSent_;
  Instant lastSentTime_{};
};

// The first-generation senders' rate: 1.25 times a bandwidth estimate, as bytes per second
// (bits / 8 * 5 / 4 in unsigned steps; an unbounded estimate stays unbounded).
std::uint64_t AdjustedRate(Bandwidth estimate);

}  // namespace veyra::transport::tuic::congestion
