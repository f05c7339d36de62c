// Units and saturating arithmetic shared by the TUIC senders: bandwidth in bits per second with
// the largest value meaning unbounded, byte counts saturating at 2^62 - 1, and the clock a sender
// is given. Products go through 128 bits so no step overflows.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "engine/common/quic/congestion.h"

namespace veyra::transport::tuic::congestion {

using quic::ByteCount;
using quic::Duration;
using quic::Instant;
using quic::PacketNumber;

// 128-bit products (a GNU extension, named once so -Wpedantic stays quiet).
__extension__ typedef __int128 Int128;

using Bandwidth = std::uint64_t;  // bits per second
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();
inline constexpr ByteCount kMaxByteCount = (ByteCount{1} << 62) - 1;
inline constexpr Duration kInfiniteDuration = Duration::max();

// The time source a sender is made with; the senders themselves use the instants that arrive
// with each call.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};

class DefaultClock final : public Clock {
 public:
  Instant Now() const override { return std::chrono::steady_clock::now(); }
  static const DefaultClock& Get();
};

inline std::int64_t Nanos(Duration d) { return d.count(); }

// A 128-bit value clamped to [0, 2^62 - 1].
inline ByteCount SaturateBytes(Int128 v) {
  if (v < 0) return 0;
  return v > kMaxByteCount ? kMaxByteCount : static_cast<ByteCount>(v);
}

// (bytes * 10^9 / nanoseconds) * 8, integer steps; callers pass a positive interval.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, Duration interval) {
  Int128 perSecond = static_cast<Int128>(bytes) * 1'000'000'000 / Nanos(interval);
  Int128 bits = perSecond * 8;
  return bits >= static_cast<Int128>(kInfiniteBandwidth) ? kInfiniteBandwidth - 1
                                                         : static_cast<Bandwidth>(bits);
}

// The bytes a bandwidth carries over a duration (bw * ns / (8 * 10^9)), saturating; an
// unbounded bandwidth carries an unbounded count.
inline ByteCount BytesOver(Bandwidth bw, Duration d) {
  if (bw == kInfiniteBandwidth) return kMaxByteCount;
  return SaturateBytes(static_cast<Int128>(bw) * Nanos(d) / 8'000'000'000);
}

// gain * bytes, truncated, saturating.
inline ByteCount Scale(double gain, ByteCount bytes) {
  double v = gain * static_cast<double>(bytes);
  return v >= static_cast<double>(kMaxByteCount) ? kMaxByteCount : static_cast<ByteCount>(v);
}

// gain * bandwidth converted to 64 bits, saturating.
inline Bandwidth ScaleBandwidth(double gain, Bandwidth bw) {
  double v = gain * static_cast<double>(bw);
  return v >= 18446744073709551615.0 ? kInfiniteBandwidth : static_cast<Bandwidth>(v);
}

// A smaller datagram size is refused: logged at error level and ignored. Answers whether the
// new size may be taken.
bool AcceptDatagramSize(ByteCount current, ByteCount next);

}  // namespace veyra::transport::tuic::congestion
