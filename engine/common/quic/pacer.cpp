#include "engine/common/quic/pacer.h"

#include <algorithm>

namespace veyra::quic {

namespace {

// The largest burst: ten datagrams, or two milliseconds at the rate when that is more, so timer
// granularity does not cap fast paths.
constexpr int kBurstDatagrams = 10;
constexpr double kBurstSeconds = 0.002;

}  // namespace

ByteCount Pacer::Burst() const {
  return std::max<ByteCount>(kBurstDatagrams * maxDatagram_,
                             static_cast<ByteCount>(rate_ * kBurstSeconds));
}

ByteCount Pacer::Budget(Instant now) const {
  if (lastSent_ == Instant{}) return Burst();
  const double secs = std::chrono::duration<double>(now - lastSent_).count();
  const double refill = secs > 0 ? secs * rate_ : 0;
  return std::min<ByteCount>(Burst(), budgetAtLastSent_ + static_cast<ByteCount>(refill));
}

void Pacer::OnPacketSent(Instant at, ByteCount bytes) {
  budgetAtLastSent_ = std::max<ByteCount>(0, Budget(at) - bytes);
  lastSent_ = at;
}

Instant Pacer::TimeUntilSend() const {
  if (rate_ <= 0 || budgetAtLastSent_ >= maxDatagram_) return Instant{};
  const double wait = static_cast<double>(maxDatagram_ - budgetAtLastSent_) / rate_;
  return lastSent_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait));
}

}  // namespace veyra::quic
