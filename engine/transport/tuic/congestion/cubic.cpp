/*
 * Computes congestion windows from a cubic curve in time. A loss stores the window it hit and
 * clears the epoch; the next acknowledgement opens a new epoch and fixes the curve's origin, and
 * later ones read the curve at the elapsed time. A Reno-style estimate runs alongside and wins
 * whenever it is larger.
 */
#include "engine/transport/tuic/congestion/cubic.h"

#include <algorithm>
#include <cmath>

namespace veyra::transport::tuic::congestion {

namespace {

constexpr int kCubeScale = 40;
constexpr std::int64_t kCubeCongestionWindowScale = 410;
constexpr ByteCount kDefaultTCPMSS = 1280;
constexpr std::int64_t kCubeFactor =
    (std::int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kDefaultTCPMSS;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;

}  // namespace

static_assert(kCubeFactor == 2'095'105);

ByteCount Cubic::CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount currentWindow,
                                          Duration minRtt, Instant eventTime) {
  // For one connection beta is 0.7 and alpha is 3 * 0.3 / 1.7, about 0.53.
  const float n = static_cast<float>(numConnections_);
  const float beta = (n - 1 + kBeta) / n;
  const float alpha = 3 * n * n * (1 - beta) / (1 + beta);

  ackedBytesCount_ += ackedBytes;
  if (epoch_ == Instant{}) {
    epoch_ = eventTime;
    ackedBytesCount_ = ackedBytes;
    estimatedTCPcongestionWindow_ = currentWindow;
    if (currentWindow < lastMaxCongestionWindow_) {
      timeToOriginPoint_ = static_cast<std::uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor * (lastMaxCongestionWindow_ - currentWindow))));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    } else {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = currentWindow;
    }
  }

  // Adding the minimum RTT aims at the curve one round trip ahead.
  const std::int64_t elapsedUs =
      std::chrono::duration_cast<std::chrono::microseconds>(eventTime + minRtt - epoch_).count();
  const std::int64_t t = elapsedUs * 1024 / 1'000'000;
  const std::int64_t offset = std::abs(static_cast<std::int64_t>(timeToOriginPoint_) - t);
  // 128 bits are needed: the scaled product passes 63 bits once the offset exceeds about 26,000
  // units, some 25 s. An offset of 1024 (one second) gives 512 bytes.
  const Int128 cube = static_cast<Int128>(offset) * offset * offset;
  const ByteCount delta =
      static_cast<ByteCount>((kCubeCongestionWindowScale * cube * kDefaultTCPMSS) >> kCubeScale);
  ByteCount target = t > static_cast<std::int64_t>(timeToOriginPoint_)
                         ? originPointCongestionWindow_ + delta
                         : originPointCongestionWindow_ - delta;
  // One call raises the cubic target by at most half the acknowledged bytes, so 1280 bytes add up
  // to 640.
  target = std::min(target, currentWindow + ackedBytesCount_ / 2);

  estimatedTCPcongestionWindow_ += static_cast<ByteCount>(
      static_cast<float>(ackedBytesCount_) * alpha * static_cast<float>(kDefaultTCPMSS) /
      static_cast<float>(estimatedTCPcongestionWindow_));
  ackedBytesCount_ = 0;
  return std::max(target, estimatedTCPcongestionWindow_);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount currentWindow) {
  const float n = static_cast<float>(numConnections_);
  const float beta = (n - 1 + kBeta) / n;
  const float betaLastMax = (n - 1 + kBetaLastMax) / n;
  // Fast convergence: a window that did not regain the last maximum leaves room for others.
  if (currentWindow + kDefaultTCPMSS < lastMaxCongestionWindow_) {
    lastMaxCongestionWindow_ =
        static_cast<ByteCount>(betaLastMax * static_cast<float>(currentWindow));
  } else {
    lastMaxCongestionWindow_ = currentWindow;
  }
  // Forces the next growth call to recompute the origin from the maximum just stored.
  epoch_ = Instant{};
  return static_cast<ByteCount>(static_cast<float>(currentWindow) * beta);
}

}  // namespace veyra::transport::tuic::congestion
