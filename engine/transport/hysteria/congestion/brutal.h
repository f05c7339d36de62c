// Hysteria's fixed-rate controller: sends at the granted rate whatever the loss, raised by the
// measured loss (the acknowledged share over the last 5 seconds, floored at 0.8), paced by the
// engine's token-bucket pacer. The window is rate x RTT x 1.5 / ack rate, at least one pacing
// burst (2 ms at the rate or ten datagrams). Time comes only from the instants the connection
// passes in.
#pragma once

#include <array>
#include <cstdint>

#include "engine/common/quic/congestion.h"
#include "engine/transport/tuic/congestion/pacer.h"

namespace veyra::transport::hysteria::congestion {

using quic::ByteCount;
using quic::Instant;
using quic::PacketNumber;

inline constexpr ByteCount kInitialMaxDatagramSize = 1252;
inline constexpr ByteCount kInitialPacingBudget = 10 * kInitialMaxDatagramSize;
inline constexpr ByteCount kNoRTTWindow = 10240;
inline constexpr int kSlotCount = 5;
inline constexpr std::uint64_t kMinSampleCount = 50;
inline constexpr double kMinAckRate = 0.8;
inline constexpr double kWindowGain = 1.5;

class BrutalSender final : public quic::CongestionControlEx {
 public:
  // `bps` above 0; the client refuses a grant of 0 before it makes a sender.
  explicit BrutalSender(std::int64_t bps);

  // CongestionControl
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rtt_ = provider; }
  Instant TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Instant now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  void SetMaxDatagramSize(ByteCount size) override;
  void OnPacketSent(Instant sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sentTime, bytes);
  }
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  // No slow start and no recovery state; a retransmission time-out changes nothing.
  bool InSlowStart() override { return false; }
  bool InRecovery() override { return false; }
  void OnRetransmissionTimeout(bool) override {}
  // CongestionControlEx
  void OnCongestionEventEx(ByteCount priorInFlight, Instant eventTime,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  double AckRate() const { return ackRate_; }
  std::int64_t Bps() const { return bps_; }
  // bps / ack rate, whole bytes per second: what the pacer refills at.
  std::uint64_t PacingRate() const;
  tuic::congestion::Pacer& Pacer() { return pacer_; }

 private:
  struct Slot {
    std::int64_t second = 0;
    std::uint64_t acked = 0, lost = 0;
  };
  void UpdateAckRate(std::int64_t second);

  const quic::RTTStatsProvider* rtt_ = nullptr;
  std::int64_t bps_;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  tuic::congestion::Pacer pacer_;
  std::array<Slot, kSlotCount> slots_{};
  double ackRate_ = 1.0;
};

quic::CongestionControlPtr NewBrutalSender(std::int64_t bps);

}  // namespace veyra::transport::hysteria::congestion
