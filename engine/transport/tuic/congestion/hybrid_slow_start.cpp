/*
 * Detects a rise in RTT during slow start. Samples are grouped into rounds: the first call of a
 * round notes the last packet sent, and an acknowledgement above it lets the next call start
 * afresh. Once found, the rise is remembered for good.
 */
#include "engine/transport/tuic/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace veyra::transport::tuic::congestion {

namespace {

constexpr std::uint32_t kSamplesPerRound = 8;
constexpr std::int64_t kMinDelayThresholdUs = 4'000;
constexpr std::int64_t kMaxDelayThresholdUs = 16'000;
constexpr ByteCount kLowWindowPackets = 16;

}  // namespace

bool HybridSlowStart::ShouldExitSlowStart(Duration latestRtt, Duration minRtt,
                                          ByteCount windowPackets) {
  if (!started_) {
    endPacketNumber_ = lastSentPacketNumber_;
    currentMinRtt_ = Duration{};
    rttSampleCount_ = 0;
    started_ = true;
  }
  if (hystartFound_) return true;
  ++rttSampleCount_;
  if (rttSampleCount_ <= kSamplesPerRound &&
      (currentMinRtt_ == Duration{} || latestRtt < currentMinRtt_))
    currentMinRtt_ = latestRtt;
  // The test runs once a round, at the eighth sample; a minimum RTT of 80 ms must be exceeded by
  // more than 10 ms.
  if (rttSampleCount_ == kSamplesPerRound) {
    const std::int64_t minUs =
        std::chrono::duration_cast<std::chrono::microseconds>(minRtt).count();
    const std::int64_t thresholdUs =
        std::clamp(minUs / 8, kMinDelayThresholdUs, kMaxDelayThresholdUs);
    if (currentMinRtt_ > minRtt + std::chrono::microseconds(thresholdUs)) hystartFound_ = true;
  }
  return windowPackets >= kLowWindowPackets && hystartFound_;
}

}  // namespace veyra::transport::tuic::congestion
