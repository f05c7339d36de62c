/*
 * Spaces packets with a byte budget that refills at the callback's rate. SentPacket settles the
 * budget at each send, Budget adds the refill since then up to one burst, and TimeUntilSend turns
 * a shortfall into a wake-up time.
 */
#include "engine/transport/tuic/congestion/pacer.h"

#include <algorithm>
#include <utility>

namespace veyra::transport::tuic::congestion {

std::uint64_t AdjustedRate(Bandwidth estimate) {
  if (estimate == kInfiniteBandwidth) return std::numeric_limits<std::uint64_t>::max();
  // Bits become bytes, plus a quarter: 32,768,000 bit/s gives 5,120,000 bytes per second.
  return estimate / 8 * 5 / 4;
}

Pacer::Pacer(RateFn rate, ByteCount maxDatagramSize, std::optional<ByteCount> initialBudget)
    : rate_(std::move(rate)), maxDatagramSize_(maxDatagramSize), budgetAtLastSent_(0) {
  budgetAtLastSent_ = initialBudget ? *initialBudget : MaxBurstSize();
}

// At least 1, since TimeUntilSend divides by it.
std::uint64_t Pacer::Rate() const { return std::max<std::uint64_t>(rate_(), 1); }

ByteCount Pacer::MaxBurstSize() const {
  // An unbounded rate has no 2-ms burst in 64 bits: it saturates, so nothing is held back.
  if (rate_() == std::numeric_limits<std::uint64_t>::max()) return kMaxByteCount;
  ByteCount twoMs = SaturateBytes(static_cast<Int128>(Rate()) * 2'000'000 / 1'000'000'000);
  // At 5,120,000 bytes per second 2 ms is 10,240 bytes, so ten 1280-byte datagrams win.
  return std::max(twoMs, 10 * maxDatagramSize_);
}

ByteCount Pacer::Budget(Instant now) const {
  if (lastSentTime_ == Instant{} || rate_() == std::numeric_limits<std::uint64_t>::max())
    return MaxBurstSize();
  Int128 refill = static_cast<Int128>(Rate()) * Nanos(now - lastSentTime_) / 1'000'000'000;
  // A time before the last send refills nothing.
  ByteCount budget = SaturateBytes(budgetAtLastSent_ + std::max<Int128>(refill, 0));
  return std::min(MaxBurstSize(), budget);
}

void Pacer::SentPacket(Instant sentTime, ByteCount size) {
  ByteCount budget = Budget(sentTime);
  budgetAtLastSent_ = size > budget ? 0 : budget - size;
  lastSentTime_ = sentTime;
}

Instant Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return Instant{};
  std::uint64_t rate = Rate();
  Int128 need = static_cast<Int128>(maxDatagramSize_ - budgetAtLastSent_) * 1'000'000'000;
  // Rounded up so the budget is complete on waking; at 5,120,000 bytes per second 1280 missing
  // bytes take 250 us, raised to 1 ms below.
  Int128 ns = (need + rate - 1) / rate;
  constexpr std::int64_t kMinWait = 1'000'000;
  return lastSentTime_ + Duration(std::max<std::int64_t>(kMinWait, static_cast<std::int64_t>(ns)));
}

}  // namespace veyra::transport::tuic::congestion
