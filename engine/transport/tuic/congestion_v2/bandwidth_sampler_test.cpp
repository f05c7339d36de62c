#include "engine/transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/transport/tuic/congestion/test_feed.h"

namespace veyra::transport::tuic::congestion_v2 {
namespace {

using namespace std::chrono_literals;
using congestion::testing::kT0;

struct Item {
  int v = 0;
};

TEST(PacketNumberIndexedQueue, GapsRefusalsAndRemoval) {
  PacketNumberIndexedQueue<Item> q;
  for (int pn : {5, 6, 9}) {
    Item it{pn * 10};
    EXPECT_TRUE(q.Emplace(pn, &it));
  }
  EXPECT_EQ(q.Slots(), 5u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 3u);
  for (int pn : {7, 8, 4, 10, -1}) EXPECT_EQ(q.GetEntry(pn), nullptr) << pn;
  ASSERT_NE(q.GetEntry(9), nullptr);
  EXPECT_EQ(q.GetEntry(9)->v, 90);
  Item late{80};
  EXPECT_FALSE(q.Emplace(8, &late));  // at or below the last slot
  EXPECT_FALSE(q.Emplace(9, &late));
  q.RemoveUpTo(7);  // 5 and 6 go, then the absent 7 and 8
  EXPECT_EQ(q.FirstPacket(), 9);
  EXPECT_EQ(q.Slots(), 1u);
  q.RemoveUpTo(100);
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.GetEntry(9), nullptr);
  // An emptied queue takes any number as its new first packet.
  EXPECT_TRUE(q.Emplace(3, &late));
  EXPECT_EQ(q.FirstPacket(), 3);
}

TEST(PacketNumberIndexedQueue, GrowsInOrderAcrossTheWrap) {
  PacketNumberIndexedQueue<Item> q;
  for (int pn = 1; pn <= 256; ++pn) {
    Item it{pn};
    ASSERT_TRUE(q.Emplace(pn, &it));
  }
  EXPECT_EQ(q.Capacity(), 256u);
  q.RemoveUpTo(11);  // the head moves, so the next ones wrap
  for (int pn = 257; pn <= 266; ++pn) {
    Item it{pn};
    q.Emplace(pn, &it);
  }
  EXPECT_EQ(q.Capacity(), 256u);
  Item it{268};
  q.Emplace(268, &it);  // 267 (absent) is the 257th slot
  EXPECT_EQ(q.Capacity(), 512u);
  EXPECT_EQ(q.Slots(), 258u);
  for (int pn = 11; pn <= 266; ++pn) {
    ASSERT_NE(q.GetEntry(pn), nullptr) << pn;
    EXPECT_EQ(q.GetEntry(pn)->v, pn);
  }
  EXPECT_EQ(q.GetEntry(267), nullptr);
  EXPECT_EQ(q.GetEntry(268)->v, 268);
}

TEST(BandwidthSampler, RatesUntrackedPacketsAndLosses) {
  BandwidthSampler s(10);
  // Ten packets 1 ms apart, each acknowledged 10 ms after it left.
  ByteCount inFlight = 0;
  for (PacketNumber pn = 0; pn < 10; ++pn) {
    s.OnPacketSent(kT0 + pn * 1ms, pn, 1280, inFlight, true);
    inFlight += 1280;
  }
  std::vector<CongestionEventSample> samples;
  for (PacketNumber pn = 0; pn < 10; ++pn) {
    quic::AckedPacketInfo a{pn, 1280, {}};
    samples.push_back(s.OnCongestionEvent(kT0 + 10ms + pn * 1ms, {&a, 1}, {}, 0,
                                          congestion::kInfiniteBandwidth, 1));
  }
  // The first: only the ack rate, 1,280 B in 10 ms since the send that found nothing in flight.
  EXPECT_EQ(samples[0].sampleMaxBandwidth, 1'024'000u);
  // The last: the send rate (11,520 B in 9 ms, 10.24 Mbit/s) against the ack rate (12,800 B in
  // 19 ms since that same point), the smaller one.
  EXPECT_EQ(samples[9].sampleMaxBandwidth, 12'800'000'000'000ull / 19'000'000 * 8);
  EXPECT_EQ(samples[9].sampleRtt, 10ms);
  EXPECT_EQ(samples[9].lastPacketSendState.bytesInFlight, 10 * 1280);
  EXPECT_EQ(s.TotalBytesAcked(), 10 * 1280);

  // Untracked: no bytes acknowledged, so the tracker is not fed; a loss still counts.
  quic::AckedPacketInfo ghost{500, 1280, {}};
  auto ev = s.OnCongestionEvent(kT0 + 1s, {&ghost, 1}, {}, 0, congestion::kInfiniteBandwidth, 2);
  EXPECT_EQ(ev.extraAcked, 0);
  EXPECT_FALSE(ev.lastPacketSendState.isValid);
  EXPECT_EQ(s.TotalBytesAcked(), 10 * 1280);
  EXPECT_FALSE(s.OnPacketLost(600, 1000).isValid);
  EXPECT_EQ(s.TotalBytesLost(), 1000);

  // A loss-only event carries the lost packet's state and nothing else.
  s.OnPacketSent(kT0 + 2s, 20, 1280, 0, true);
  quic::LostPacketInfo l{20, 1280};
  ev = s.OnCongestionEvent(kT0 + 3s, {}, {&l, 1}, 0, congestion::kInfiniteBandwidth, 2);
  EXPECT_TRUE(ev.lastPacketSendState.isValid);
  EXPECT_EQ(ev.sampleMaxBandwidth, 0u);
  EXPECT_EQ(ev.sampleRtt, congestion::kInfiniteDuration);
  EXPECT_EQ(s.TotalBytesLost(), 2280);
}

TEST(MaxAckHeightTracker, AggregationAboveTheBandwidth) {
  MaxAckHeightTracker t(10);
  const Bandwidth bw = 8'000'000;                         // 1,000 bytes per ms
  EXPECT_EQ(t.Update(bw, false, 1, 0, 0, kT0, 1000), 0);  // the first epoch starts
  // 10 ms later 10,000 bytes are expected; the epoch holds 1,000: a new epoch.
  EXPECT_EQ(t.Update(bw, false, 1, 0, 0, kT0 + 10ms, 5000), 0);
  EXPECT_EQ(t.NumAckAggregationEpochs(), 2u);
  // 1 ms on, 1,000 expected against 5,000 held: 5,000 + 3,000 - 1,000 extra.
  EXPECT_EQ(t.Update(bw, false, 2, 0, 0, kT0 + 11ms, 3000), 7000);
  EXPECT_EQ(t.Get(), 7000);
}

}  // namespace
}  // namespace veyra::transport::tuic::congestion_v2
