// All four senders over one simulated bottleneck: 20 Mbit/s, 40 ms of propagation delay and a
// drop-tail buffer of 100 packets, one ACK per packet, losses declared three packets later;
// optionally a share of packets lost at random before the buffer.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "engine/transport/tuic/congestion/bbr_sender.h"
#include "engine/transport/tuic/congestion/cubic_sender.h"
#include "engine/transport/tuic/congestion/test_feed.h"
#include "engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace veyra::transport::tuic::congestion_v2 {
namespace {

using namespace std::chrono_literals;
using congestion::testing::FakeRtt;
using congestion::testing::kT0;

constexpr ByteCount kPacket = 1280;
constexpr double kRate = 20e6;  // bits per second
constexpr Duration kServe = Duration(static_cast<std::int64_t>(kPacket * 8 / kRate * 1e9));
constexpr Duration kPropagation = 40ms;
constexpr std::size_t kBuffer = 100;
constexpr Duration kStep = 100us;

struct Link {
  explicit Link(quic::CongestionControlEx& c) : cc(c) { cc.SetRTTStatsProvider(&rtt); }

  // Sends all it may for `bulk`, then nothing, until `length`; `observe` sees the sender
  // after every ACK. The window is asked at every step, as a transport does before each send.
  void Run(Duration bulk, Duration length, const std::function<void()>& observe) {
    const Instant end = kT0 + length;
    for (now = kT0; now < end; now += kStep) {
      DeliverAcks(observe);
      if (!cc.CanSend(inFlight) || now >= kT0 + bulk) continue;
      while (cc.CanSend(inFlight) && cc.HasPacingBudget(now)) {
        // No send takes the flight past the window.
        ASSERT_LT(inFlight, cc.GetCongestionWindow());
        Send();
      }
    }
  }

  void Send() {
    const PacketNumber pn = nextPn++;
    inFlight += kPacket;
    sent[pn] = now;
    cc.OnPacketSent(now, inFlight, pn, kPacket, true);
    if (randomLoss > 0 && coin(rng) < randomLoss) {
      dropped.insert(pn);
      return;
    }
    while (!departures.empty() && departures.front() <= now) departures.pop_front();
    if (departures.size() >= kBuffer) {
      dropped.insert(pn);
      return;
    }
    const Instant start = departures.empty() ? now : std::max(now, departures.back());
    departures.push_back(start + kServe);
    arrivals[start + kServe + kPropagation] = pn;
  }

  void DeliverAcks(const std::function<void()>& observe) {
    std::vector<quic::AckedPacketInfo> acked;
    while (!arrivals.empty() && arrivals.begin()->first <= now) {
      acked.push_back({arrivals.begin()->second, kPacket, Instant{}});
      arrivals.erase(arrivals.begin());
    }
    if (acked.empty()) return;
    std::vector<quic::LostPacketInfo> lost;
    const PacketNumber largest = acked.back().packetNumber;
    while (!dropped.empty() && *dropped.begin() + 3 <= largest) {
      lost.push_back({*dropped.begin(), kPacket});
      sent.erase(*dropped.begin());
      dropped.erase(dropped.begin());
    }
    const ByteCount prior = inFlight;
    bool largestNew = largest > largestAcked;
    if (largestNew) {
      const Duration latest = now - sent[largest];
      rtt.latest = latest;
      rtt.min = rtt.min == Duration{} ? latest : std::min(rtt.min, latest);
      rtt.smoothed = rtt.smoothed == Duration{} ? latest : (rtt.smoothed * 7 + latest) / 8;
      largestAcked = largest;
      cc.MaybeExitSlowStart();
    }
    for (const auto& a : acked) {
      cc.OnPacketAcked(a.packetNumber, a.bytesAcked, prior, now);
      sent.erase(a.packetNumber);
    }
    for (const auto& l : lost) cc.OnCongestionEvent(l.packetNumber, l.bytesLost, prior);
    inFlight -= kPacket * static_cast<ByteCount>(acked.size() + lost.size());
    delivered += kPacket * static_cast<ByteCount>(acked.size());
    cc.OnCongestionEventEx(prior, now, acked, lost);
    observe();
  }

  quic::CongestionControlEx& cc;
  double randomLoss = 0;
  std::mt19937 rng{7};
  std::uniform_real_distribution<double> coin{0, 1};
  FakeRtt rtt;
  Instant now = kT0;
  PacketNumber nextPn = 1;
  PacketNumber largestAcked = 0;
  ByteCount inFlight = 0;
  ByteCount delivered = 0;
  std::map<PacketNumber, Instant> sent;
  std::set<PacketNumber> dropped;
  std::deque<Instant> departures;
  std::map<Instant, PacketNumber> arrivals;
};

const congestion::Clock& kClock = congestion::DefaultClock::Get();
constexpr Duration kBulk = 8s;  // short of the first PROBE_RTT
constexpr Duration kRun = 9s;

bool Within10Percent(Bandwidth bw) { return bw > kRate * 0.9 && bw < kRate * 1.1; }

// Under a steady backlog both BBR senders stay in DRAIN: the first generation's target follows
// its own window over the smoothed RTT, and the second paces at twice the bandwidth, so the
// flight never falls to one bandwidth-delay product. They reach PROBE_BW once the bulk phase
// ends and the flight drains. (A sender here keeps the flight at the window at every step; on a
// live connection the flight dips below the target soon, and both left DRAIN within a quarter
// second in bench/congestion's runs. The second generation's DRAIN and PROBE_BW share the
// window gain and the pacing rate.)
template <class Sender>
void CheckBbr(Sender& bbr) {
  Link link(bbr);
  Bandwidth atRound20 = 0;
  bool probeBw = false;
  link.Run(kBulk, kRun, [&] {
    if (bbr.RoundTripCount() == 20 && atRound20 == 0) atRound20 = bbr.MaxBandwidth();
    probeBw |= bbr.GetMode() == Sender::Mode::kProbeBw;
  });
  EXPECT_TRUE(Within10Percent(atRound20)) << atRound20;
  EXPECT_TRUE(Within10Percent(bbr.MaxBandwidth())) << bbr.MaxBandwidth();
  EXPECT_TRUE(probeBw) << "mode " << static_cast<int>(bbr.GetMode()) << " full "
                       << bbr.IsAtFullBandwidth() << " rounds " << bbr.RoundTripCount() << " cwnd "
                       << bbr.GetCongestionWindow() << " delivered " << link.delivered
                       << " inflight " << link.inFlight;
  EXPECT_GT(static_cast<double>(link.delivered) * 8, kRate * 0.7 * 8);  // of 8 s at the rate
}

TEST(Bottleneck, BbrV1) {
  congestion::BbrSender bbr(kClock, kPacket, 32 * kPacket, 12'800'000);
  CheckBbr(bbr);
}

TEST(Bottleneck, BbrV2) {
  BbrSender bbr(kClock, kPacket, 32 * kPacket, 20'000 * kPacket);
  CheckBbr(bbr);
}

// 2% of the packets lost at random is no congestion: the estimate stays at the rate from the
// 20th round on (no loss cuts it or the window) and the link stays busy.
TEST(Bottleneck, BbrV2KeepsItsEstimateUnderRandomLoss) {
  BbrSender bbr(kClock, kPacket, 32 * kPacket, 20'000 * kPacket);
  Link link(bbr);
  link.randomLoss = 0.02;
  Bandwidth lowest = congestion::kInfiniteBandwidth;
  ByteCount smallestWindow = congestion::kMaxByteCount;
  link.Run(kBulk, kBulk, [&] {
    if (bbr.RoundTripCount() < 20) return;
    lowest = std::min(lowest, bbr.MaxBandwidth());
    smallestWindow = std::min(smallestWindow, bbr.GetCongestionWindow());
  });
  EXPECT_GT(lowest, kRate * 0.9);
  EXPECT_TRUE(Within10Percent(bbr.MaxBandwidth())) << bbr.MaxBandwidth();
  // One bandwidth-delay product: 20 Mbit/s over 40 ms.
  EXPECT_GE(smallestWindow, static_cast<ByteCount>(kRate / 8 * 0.04));
  EXPECT_GT(static_cast<double>(link.delivered) * 8, kRate * 0.8 * 8);  // of 8 s at the rate
}

TEST(Bottleneck, CubicAndReno) {
  for (bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "reno" : "cubic");
    congestion::CubicSender s(kClock, reno, kPacket, 32 * kPacket, 20'000 * kPacket);
    Link link(s);
    ByteCount largest = 0;
    link.Run(kBulk, kRun, [&] { largest = std::max(largest, s.GetCongestionWindow()); });
    EXPECT_LE(largest, s.MaxCongestionWindow());
    EXPECT_FALSE(s.InSlowStart());  // the buffer overflowed at least once
    EXPECT_GT(static_cast<double>(link.delivered) * 8, kRate * 0.7 * 8);
  }
}

}  // namespace
}  // namespace veyra::transport::tuic::congestion_v2
