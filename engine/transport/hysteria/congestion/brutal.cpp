/*
 * Reduces recent acknowledgements and losses to one ratio, ackRate_, which divides both the pacing
 * rate and the window. Congestion events fill per-second slots and then recompute the ratio; the
 * pacer gets at the result through the callback it was given.
 */
#include "engine/transport/hysteria/congestion/brutal.h"

#include <algorithm>
#include <chrono>

namespace veyra::transport::hysteria::congestion {

BrutalSender::BrutalSender(std::int64_t bps)
    : bps_(bps),
      pacer_([this] { return PacingRate(); }, kInitialMaxDatagramSize, kInitialPacingBudget) {}

std::uint64_t BrutalSender::PacingRate() const {
  // 1000000 bytes per second at a ratio of 0.8 gives 1250000, which makes up for the lost fifth.
  const double r = static_cast<double>(bps_) / ackRate_;
  return r <= 0 ? 0 : static_cast<std::uint64_t>(r);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

ByteCount BrutalSender::GetCongestionWindow() {
  quic::Duration rtt{};
  if (rtt_) rtt = std::max(rtt_->LatestRTT(), rtt_->SmoothedRTT());
  if (rtt <= quic::Duration::zero()) return kNoRTTWindow;
  const double seconds = std::chrono::duration<double>(rtt).count();
  const auto window =
      static_cast<ByteCount>(seconds * static_cast<double>(bps_) * kWindowGain / ackRate_);
  // Never below one pacing burst: on a short path the product is under two datagrams, the peer
  // then holds its ACK for the delay timer, and the window instead of the pacer sets the rate.
  return std::max(window, pacer_.MaxBurstSize());
}

void BrutalSender::OnCongestionEventEx(ByteCount, Instant eventTime,
                                       std::span<const quic::AckedPacketInfo> acked,
                                       std::span<const quic::LostPacketInfo> lost) {
  const std::int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(eventTime.time_since_epoch()).count();
  // The second modulo keeps the index in range for negative seconds: -1 gives slot 4.
  Slot& slot = slots_[static_cast<std::size_t>(((s % kSlotCount) + kSlotCount) % kSlotCount)];
  if (slot.second == s) {
    slot.acked += acked.size();
    slot.lost += lost.size();
  } else {
    slot = {s, acked.size(), lost.size()};
  }
  UpdateAckRate(s);
}

void BrutalSender::UpdateAckRate(std::int64_t s) {
  std::uint64_t a = 0, l = 0;
  for (const Slot& slot : slots_) {
    // A slot is rewritten only when its index comes round, so idle gaps leave old counts to be
    // skipped here. One from exactly s - 5 would pass, but it shares the index of s and was just
    // overwritten.
    if (slot.second < s - kSlotCount) continue;
    a += slot.acked;
    l += slot.lost;
  }
  if (a + l < kMinSampleCount) {
    ackRate_ = 1.0;
    return;
  }
  // 40 acknowledged and 20 lost give 0.67, raised to 0.8.
  ackRate_ = std::max(static_cast<double>(a) / static_cast<double>(a + l), kMinAckRate);
}

quic::CongestionControlPtr NewBrutalSender(std::int64_t bps) {
  return std::make_unique<BrutalSender>(bps);
}

}  // namespace veyra::transport::hysteria::congestion
