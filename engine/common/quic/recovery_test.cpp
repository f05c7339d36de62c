/*
 * Drives round-trip estimation, acknowledgement scheduling, loss detection and congestion control
 * with made-up times, so nothing sleeps and deadlines can be compared exactly. LossDetection feeds
 * its RTT samples into the fixture's RttStats and its deadlines follow from them; NewReno is
 * handed an RttStats by pointer. Event methods change state and getters show the result, with a
 * default Instant meaning that no timer is set. Within a test the order of calls matters, as later
 * expectations build on earlier ones.
 */
#include <gtest/gtest.h>

#include "engine/common/quic/ack_tracker.h"
#include "engine/common/quic/errors.h"
#include "engine/common/quic/loss_detection.h"
#include "engine/common/quic/new_reno.h"
#include "engine/common/quic/rtt.h"

namespace veyra::quic {
namespace {

using std::chrono::milliseconds;
// An hour past the epoch, so a test time cannot be mistaken for Instant{}, which stands for no
// deadline.
const Instant kT0 = Instant{} + std::chrono::hours(1);

TEST(RttStats, FollowsSamplesAndHonoursAckDelay) {
  RttStats r;
  EXPECT_EQ(r.SmoothedRTT(), Duration{});
  EXPECT_EQ(r.Smoothed(), kInitialRtt);
  // Without a sample the variation counts as half the initial RTT, so the timeout is three initial
  // RTTs plus the 25 ms.
  EXPECT_EQ(r.Pto(milliseconds(25)), kInitialRtt + 4 * (kInitialRtt / 2) + milliseconds(25));
  r.Update(milliseconds(100), milliseconds(50));  // the first sample ignores the delay
  EXPECT_EQ(r.MinRTT(), milliseconds(100));
  EXPECT_EQ(r.SmoothedRTT(), milliseconds(100));
  EXPECT_EQ(r.Variation(), milliseconds(50));
  r.Update(milliseconds(160), milliseconds(20));  // adjusted to 140
  EXPECT_EQ(r.LatestRTT(), milliseconds(160));
  // 7/8 of 100 plus 1/8 of 140 gives 105. The variation is 3/4 of 50 plus 1/4 of |100 - 140|,
  // 47.5, measured against the old average.
  EXPECT_EQ(r.SmoothedRTT(), milliseconds(105));
  EXPECT_EQ(r.Variation(), std::chrono::microseconds(47500));
  r.Update(milliseconds(110), milliseconds(20));  // the delay would go below min: not taken off
  EXPECT_EQ(r.MinRTT(), milliseconds(100));
  EXPECT_EQ(r.SmoothedRTT(), std::chrono::microseconds(105625));
}

TEST(AckTracker, AcknowledgesWhenDueAndBuildsRanges) {
  AckTracker t;
  const Duration maxDelay = milliseconds(25);
  t.OnPacketReceived(0, true, kT0, maxDelay);
  EXPECT_EQ(t.AckDeadline(), kT0 + maxDelay);  // one in order: delayed
  t.OnPacketReceived(1, true, kT0, maxDelay);
  EXPECT_TRUE(t.AckDue(kT0));  // the second ack-eliciting packet
  // Sending clears the pending state; without it packet 2 below would still find a deadline set.
  t.OnAckSent();
  t.OnPacketReceived(2, false, kT0, maxDelay);
  EXPECT_EQ(t.AckDeadline(), Instant{});  // not ack-eliciting
  t.OnPacketReceived(5, true, kT0, maxDelay);
  EXPECT_TRUE(t.AckDue(kT0));  // a gap
  t.OnAckSent();
  t.OnPacketReceived(4, true, kT0 + milliseconds(1), maxDelay);
  EXPECT_TRUE(t.AckDue(kT0 + milliseconds(1)));  // reordered
  EXPECT_TRUE(t.IsDuplicate(4));
  EXPECT_FALSE(t.IsDuplicate(3));
  const auto a = t.Build(kT0 + milliseconds(8), 3);
  ASSERT_EQ(a.ranges.size(), 2u);
  // Ranges run from the highest numbers down.
  EXPECT_EQ(a.ranges[0].smallest, 4u);
  EXPECT_EQ(a.ranges[0].largest, 5u);
  EXPECT_EQ(a.ranges[1].smallest, 0u);
  EXPECT_EQ(a.ranges[1].largest, 2u);
  // 8 ms is 8000 microseconds, and exponent 3 divides by 8, giving 1000. Packet 4 came later but
  // is not the largest, so its time does not count.
  EXPECT_EQ(a.ackDelay, 8000u >> 3);  // since the largest (5) arrived
  t.OnPacketReceived(3, true, kT0, maxDelay);
  EXPECT_EQ(t.Build(kT0, 3).ranges.size(), 1u);  // the gap closed

  // Handshake spaces answer every ack-eliciting packet at once.
  AckTracker hs(true);
  hs.OnPacketReceived(0, true, kT0, maxDelay);
  EXPECT_TRUE(hs.AckDue(kT0));
}

TEST(AckTracker, KeepsBoundedRangesAndForgetsAcknowledgedOnes) {
  AckTracker t;
  // Taking just even numbers leaves 200 ranges of one packet each, more than the tracker reports.
  for (std::uint64_t pn = 0; pn < 400; pn += 2) t.OnPacketReceived(pn, true, kT0, {});
  const auto a = t.Build(kT0, 3);
  EXPECT_EQ(a.ranges.size(), kMaxAckRanges);
  EXPECT_EQ(a.ranges.front().largest, 398u);
  EXPECT_TRUE(t.IsDuplicate(1));  // below what is tracked
  t.OnAckAcknowledged(390);
  const auto b = t.Build(kT0, 3);
  EXPECT_EQ(b.ranges.back().smallest, 390u);
  // 389 did not arrive, but numbers below the forgotten point count as seen, since the tracker can
  // no longer tell.
  EXPECT_TRUE(t.IsDuplicate(389));
  EXPECT_FALSE(t.IsDuplicate(399));
}

class LossDetectionTest : public ::testing::Test {
 protected:
  void Send(PacketNumber pn, Instant at, Space s = Space::kApplication) {
    SentPacket p;
    p.pn = pn;
    p.timeSent = at;
    p.bytes = 1000;
    p.ackEliciting = p.inFlight = true;
    ld_.OnPacketSent(s, std::move(p));
  }
  static AckFrame Ack(std::vector<AckRange> ranges) {
    AckFrame a;
    a.ranges = std::move(ranges);
    return a;
  }
  // Declared before ld_, which is built from it and updates it; tests read the samples here.
  RttStats rtt_;
  LossDetection ld_{rtt_};
  LossDetection::Context ctx_{.handshakeConfirmed = true,
                              .peerValidatedAddress = true,
                              .isClient = true,
                              .haveHandshakeKeys = true,
                              .maxAckDelay = milliseconds(25)};
};

TEST_F(LossDetectionTest, PacketAndTimeThresholdsDeclareLosses) {
  // Packets 0 to 2 leave at 0 ms and 3 to 9 at 10 ms, so that 3 can be lost by time alone.
  for (PacketNumber pn = 0; pn < 10; ++pn) Send(pn, kT0 + milliseconds(pn < 3 ? 0 : 10));
  EXPECT_EQ(ld_.BytesInFlight(), 10000);
  auto out = ld_.OnAck(Space::kApplication, Ack({{4, 5}}), {}, kT0 + milliseconds(30), ctx_);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->acked.size(), 2u);
  EXPECT_EQ(out->acked.front().pn, 4);
  EXPECT_TRUE(out->largestNewlyAcked && out->rttUpdated);
  EXPECT_EQ(rtt_.LatestRTT(), milliseconds(20));
  EXPECT_EQ(out->priorInFlight, 10000);
  // 0 to 2 are three behind the largest acknowledged; 3 waits for the time threshold.
  ASSERT_EQ(out->lost.size(), 3u);
  EXPECT_EQ(out->lost.back().pn, 2);
  EXPECT_EQ(ld_.BytesInFlight(), 5000);
  const Instant lossAt = ld_.TimerDeadline(ctx_);
  // 9/8 of the 20 ms RTT is 22.5 ms, counted from packet 3's sending at 10 ms.
  EXPECT_EQ(lossAt, kT0 + std::chrono::microseconds(32500));
  auto t = ld_.OnTimeout(lossAt, ctx_);
  ASSERT_EQ(t.lost.size(), 1u);
  EXPECT_EQ(t.lost[0].pn, 3);
  EXPECT_FALSE(t.probe);
  EXPECT_EQ(ld_.BytesInFlight(), 4000);
  // A repeated ACK acknowledges nothing new.
  auto again = ld_.OnAck(Space::kApplication, Ack({{4, 5}}), {}, kT0 + milliseconds(40), ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->acked.empty() && again->lost.empty());
}

TEST_F(LossDetectionTest, AckOfAnUnsentPacketIsAProtocolViolation) {
  Send(0, kT0);
  auto out = ld_.OnAck(Space::kApplication, Ack({{0, 1}}), {}, kT0, ctx_);
  ASSERT_FALSE(out);
  EXPECT_EQ(QuicOf(out.error())->code, static_cast<std::uint64_t>(Code::kProtocolViolation));
  // Numbers sent in another space do not count.
  Send(1, kT0, Space::kHandshake);
  EXPECT_FALSE(ld_.OnAck(Space::kApplication, Ack({{1, 1}}), {}, kT0, ctx_));
}

TEST_F(LossDetectionTest, ProbeTimeOutBacksOffAndDiscardLeavesFlight) {
  Send(0, kT0);
  const Instant pto1 = ld_.TimerDeadline(ctx_);
  EXPECT_EQ(pto1, kT0 + kInitialRtt + 4 * (kInitialRtt / 2) + milliseconds(25));
  EXPECT_FALSE(ld_.OnTimeout(pto1 - milliseconds(1), ctx_).probe);
  auto t = ld_.OnTimeout(pto1, ctx_);
  ASSERT_TRUE(t.probe);
  EXPECT_EQ(*t.probe, Space::kApplication);
  EXPECT_TRUE(t.lost.empty());  // a probe declares nothing lost
  EXPECT_EQ(ld_.PtoCount(), 1);
  // The whole period doubles, the 25 ms included, and still counts from the packet's sending.
  EXPECT_EQ(ld_.TimerDeadline(ctx_) - kT0, 2 * (pto1 - kT0));
  // Before confirmation only the handshake spaces are probed.
  Send(1, kT0, Space::kHandshake);
  auto early = ctx_;
  early.handshakeConfirmed = false;
  ld_.OnTimeout(kT0 + std::chrono::seconds(10), early);
  EXPECT_EQ(ld_.PtoCount(), 2);
  EXPECT_EQ(ld_.Discard(Space::kHandshake).size(), 1u);
  // Discarding a space also resets the backoff; the 1000 bytes left belong to application packet
  // 0.
  EXPECT_EQ(ld_.PtoCount(), 0);
  EXPECT_EQ(ld_.BytesInFlight(), 1000);
  // Nothing in flight and the address validated: no timer.
  ld_.Discard(Space::kApplication);
  EXPECT_EQ(ld_.TimerDeadline(ctx_), Instant{});
  auto unvalidated = ctx_;
  unvalidated.peerValidatedAddress = false;
  // A client must keep probing until the server has validated its address, or both could wait
  // forever: the server may have used up what it may send to an unvalidated address.
  EXPECT_NE(ld_.TimerDeadline(unvalidated), Instant{});
}

TEST(NewReno, SlowStartLossAndAvoidance) {
  NewReno cc(1200);
  RttStats rtt;
  cc.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(cc.GetCongestionWindow(), 12000);
  EXPECT_TRUE(cc.CanSend(11999));
  EXPECT_FALSE(cc.CanSend(12000));
  for (PacketNumber pn = 0; pn < 10; ++pn) cc.OnPacketSent(kT0, 1200 * (pn + 1), pn, 1200, true);
  // The third argument is the flight before the ACK: 12000 fills the window, so slow start adds
  // the 1200 bytes acknowledged.
  cc.OnPacketAcked(0, 1200, 12000, kT0);
  EXPECT_EQ(cc.GetCongestionWindow(), 13200);
  cc.OnPacketAcked(1, 1200, 1200, kT0);  // the window was far from full
  EXPECT_EQ(cc.GetCongestionWindow(), 13200);

  cc.OnCongestionEvent(2, 1200, 9600);
  // Half of 13200; numbers up to 9, the highest sent so far, now belong to this round.
  EXPECT_EQ(cc.GetCongestionWindow(), 6600);
  EXPECT_TRUE(cc.InRecovery());
  cc.OnCongestionEvent(3, 1200, 8400);  // sent before the reduction: one cut per round
  EXPECT_EQ(cc.GetCongestionWindow(), 6600);
  cc.OnPacketAcked(4, 1200, 7200, kT0);  // sent before the reduction: no growth
  EXPECT_EQ(cc.GetCongestionWindow(), 6600);

  cc.OnPacketSent(kT0, 6000, 10, 1200, true);
  cc.OnPacketAcked(10, 1200, 6600, kT0);  // recovery ends; congestion avoidance
  EXPECT_FALSE(cc.InRecovery());
  EXPECT_FALSE(cc.InSlowStart());
  // With packet 10 that makes 7200 bytes acknowledged, just over one window of 6600, so it grows
  // once.
  for (int i = 0; i < 5; ++i) cc.OnPacketAcked(11 + i, 1200, 6600, kT0);
  EXPECT_EQ(cc.GetCongestionWindow(), 6600 + 1200);  // one datagram per window acknowledged

  // Repeated losses stop at two datagrams.
  for (PacketNumber pn = 20; pn < 30; ++pn) {
    // Each packet is sent after the previous cut, so its loss starts a new round and cuts again:
    // 7800, 3900, then the floor.
    cc.OnPacketSent(kT0, 1200, pn, 1200, true);
    cc.OnCongestionEvent(pn, 1200, 1200);
  }
  EXPECT_EQ(cc.GetCongestionWindow(), 2400);
}

TEST(NewReno, PacesAtItsWindowPerRtt) {
  NewReno cc(1000);
  RttStats rtt;
  cc.SetRTTStatsProvider(&rtt);
  EXPECT_TRUE(cc.HasPacingBudget(kT0));
  EXPECT_EQ(cc.TimeUntilSend(0), Instant{});  // no RTT sample: unpaced
  rtt.Update(milliseconds(100), {});
  // 10000 bytes per 100 ms times 1.25: 125 bytes per ms; the burst is ten datagrams.
  Instant now = kT0;
  int burst = 0;
  // Time stands still, so no budget flows back; the cap of 100 ends the loop should pacing not
  // take hold.
  while (cc.HasPacingBudget(now) && burst < 100) {
    cc.OnPacketSent(now, 0, burst, 1000, true);
    ++burst;
  }
  EXPECT_EQ(burst, 10);
  const Instant next = cc.TimeUntilSend(0);
  // One datagram of 1000 bytes at 125 bytes per ms takes 8 ms to earn.
  EXPECT_EQ(next, now + milliseconds(8));
  EXPECT_FALSE(cc.HasPacingBudget(next - milliseconds(1)));
  EXPECT_TRUE(cc.HasPacingBudget(next));
}

}  // namespace
}  // namespace veyra::quic
