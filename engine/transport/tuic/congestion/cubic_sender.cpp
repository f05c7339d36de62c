/*
 * Keeps the congestion window and its phases. Sends charge the pacer and record the newest
 * retransmittable packet; acknowledgements grow the window outside recovery; a loss shrinks it and
 * marks that newest packet, so recovery lasts until something sent afterwards is acknowledged. The
 * pacer fetches its rate through a callback, so window and RTT changes alter pacing without a
 * further call.
 */
#include "engine/transport/tuic/congestion/cubic_sender.h"

#include <algorithm>

namespace veyra::transport::tuic::congestion {

namespace {
constexpr double kRenoBeta = 0.7;
}  // namespace

// The pacer reads other members through the callback, possibly during its own construction, so it
// has to be declared after them.
CubicSender::CubicSender(const Clock& clock, bool reno, ByteCount initialMaxDatagramSize,
                         ByteCount initialCongestionWindow, ByteCount initialMaxCongestionWindow)
    : cubic_(clock),
      clock_(&clock),
      reno_(reno),
      congestionWindow_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      initialMaxCongestionWindow_(initialMaxCongestionWindow),
      pacer_([this] { return AdjustedRate(BandwidthEstimate()); }, initialMaxDatagramSize) {}

// Bits per second, infinite until an RTT is known; 40,960 bytes over 10 ms give 32,768,000.
Bandwidth CubicSender::BandwidthEstimate() const {
  if (rttStats_ == nullptr || rttStats_->SmoothedRTT() <= Duration{}) return kInfiniteBandwidth;
  return static_cast<std::uint64_t>(congestionWindow_) * 1'000'000'000ull /
         static_cast<std::uint64_t>(Nanos(rttStats_->SmoothedRTT())) * 8;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (!AcceptDatagramSize(maxDatagramSize_, size)) return;
  // Tested against the old size, so this has to come before the size is updated.
  if (congestionWindow_ == 2 * maxDatagramSize_) congestionWindow_ = 2 * size;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void CubicSender::OnPacketSent(Instant sentTime, ByteCount, PacketNumber pn, ByteCount bytes,
                               bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  // Other packets use pacing budget but leave the recovery boundary alone.
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = pn;
  hybridSlowStart_.OnPacketSent(pn);
}

void CubicSender::MaybeExitSlowStart() {
  if (rttStats_ == nullptr || !InSlowStart()) return;
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                           congestionWindow_ / maxDatagramSize_))
    slowStartThreshold_ = congestionWindow_;
}

void CubicSender::OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight,
                                Instant eventTime) {
  // Updated before the recovery test, so the first acknowledgement beyond the cutback mark can
  // already grow the window.
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, pn);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(pn);
}

void CubicSender::MaybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight,
                                    Instant eventTime) {
  // With a 40,960-byte window and 1280-byte datagrams, slow start needs more than 20,480 bytes in
  // flight, later growth at least 37,120.
  const bool limited = priorInFlight >= congestionWindow_ ||
                       (InSlowStart() && priorInFlight > congestionWindow_ / 2) ||
                       congestionWindow_ - priorInFlight <= 3 * maxDatagramSize_;
  if (!limited) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestionWindow_ >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow_ += maxDatagramSize_;
    return;
  }
  if (reno_) {
    ++numAckedPackets_;
    if (numAckedPackets_ >= static_cast<std::uint64_t>(congestionWindow_ / maxDatagramSize_)) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  const Duration minRtt = rttStats_ != nullptr ? rttStats_->MinRTT() : Duration{};
  congestionWindow_ =
      std::min(MaxCongestionWindow(),
               cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRtt, eventTime));
}

void CubicSender::OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) {
  // One reduction per window of packets.
  if (pn <= largestSentAtLastCutback_) return;
  if (reno_) {
    congestionWindow_ = static_cast<ByteCount>(static_cast<double>(congestionWindow_) * kRenoBeta);
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  // For a window of 3,000, 0.7 of it is 2,100, which the floor lifts to 2,560 with 1280-byte
  // datagrams.
  congestionWindow_ = std::max(congestionWindow_, MinCongestionWindow());
  // Equal values end slow start, because InSlowStart tests for strictly less.
  slowStartThreshold_ = congestionWindow_;
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

}  // namespace veyra::transport::tuic::congestion
