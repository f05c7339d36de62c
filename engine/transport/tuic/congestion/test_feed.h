// Test helpers: an RTT provider the test sets, and a feed that sends packets and reports ACKs
// and losses to a controller in the order the transport uses.
#pragma once

#include <map>
#include <vector>

#include "engine/common/quic/congestion.h"

namespace veyra::transport::tuic::congestion::testing {

using namespace std::chrono_literals;

// All three values start at zero, which BbrSender::GetMinRtt takes as not measured yet, so its 100
// ms default applies until a test sets them.
struct FakeRtt final : quic::RTTStatsProvider {
  quic::Duration min{}, latest{}, smoothed{};
  quic::Duration MinRTT() const override { return min; }
  quic::Duration LatestRTT() const override { return latest; }
  quic::Duration SmoothedRTT() const override { return smoothed; }
  void Set(quic::Duration d) { min = latest = smoothed = d; }
};

// One hour past the clock's zero point, because the senders use Instant{} as a mark for an unset
// time and a test instant must not equal it.
inline const quic::Instant kT0 = quic::Instant{} + std::chrono::hours(1);

// The controller receives the address of this object's own rtt, so a Feed must stay in place while
// the controller is in use; a copy would leave it reading the first one.
struct Feed {
  explicit Feed(quic::CongestionControlEx& c) : cc(c) { cc.SetRTTStatsProvider(&rtt); }

  quic::PacketNumber Send(quic::ByteCount size = 1280, bool ackEliciting = true) {
    quic::PacketNumber pn = nextPn++;
    if (ackEliciting) {
      inFlight += size;
      out[pn] = size;
    }
    cc.OnPacketSent(now, inFlight, pn, size, ackEliciting);
    return pn;
  }

  // One ACK: `acked` newly acknowledged and `lost` declared lost, both ascending.
  void Event(const std::vector<quic::PacketNumber>& acked,
             const std::vector<quic::PacketNumber>& lost = {}) {
    // Taken before Take lowers inFlight: with three 1280-byte packets out and one acknowledged,
    // the controller is told 3840 while inFlight falls to 2560.
    const quic::ByteCount prior = inFlight;
    std::vector<quic::AckedPacketInfo> a;
    std::vector<quic::LostPacketInfo> l;
    for (auto pn : acked) a.push_back({pn, Take(pn), quic::Instant{}});
    for (auto pn : lost) l.push_back({pn, Take(pn)});
    if (!a.empty()) cc.MaybeExitSlowStart();
    for (const auto& i : a) cc.OnPacketAcked(i.packetNumber, i.bytesAcked, prior, now);
    for (const auto& i : l) cc.OnCongestionEvent(i.packetNumber, i.bytesLost, prior);
    if (!a.empty() || !l.empty()) cc.OnCongestionEventEx(prior, now, a, l);
  }

  quic::ByteCount Take(quic::PacketNumber pn) {
    auto it = out.find(pn);
    // A number that was not recorded, or was already taken, still reports 1280 bytes but leaves
    // inFlight alone.
    if (it == out.end()) return 1280;
    quic::ByteCount n = it->second;
    inFlight -= n;
    out.erase(it);
    return n;
  }

  quic::CongestionControlEx& cc;
  FakeRtt rtt;
  quic::Instant now = kT0;
  quic::PacketNumber nextPn = 1;
  quic::ByteCount inFlight = 0;
  std::map<quic::PacketNumber, quic::ByteCount> out;
};

}  // namespace veyra::transport::tuic::congestion::testing
