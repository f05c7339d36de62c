/*
 * Tracks sent packets per packet number space and decides which are acknowledged, lost or due a
 * probe. OnPacketSent records them, OnAck takes out the acknowledged ones, updates the round-trip
 * estimate and then looks for losses, and OnTimeout acts on the deadline that TimerDeadline gives.
 * Packets that leave the maps are handed back to the caller. Bytes in flight, the probe count and
 * the round-trip estimate are shared by the spaces, and Instant{} stands for no timer.
 */
#include "engine/common/quic/loss_detection.h"

#include <algorithm>

#include "engine/common/quic/errors.h"

namespace veyra::quic {

void LossDetection::OnPacketSent(Space s, SentPacket p) {
  auto& st = spaces_[Idx(s)];
  st.largestSent = std::max(st.largestSent, p.pn);
  if (p.inFlight) bytesInFlight_ += p.bytes;
  if (p.ackEliciting) {
    st.lastElicitingSent = p.timeSent;
    if (p.inFlight) ++st.elicitingInFlight;
  }
  armedAt_ = p.timeSent;
  const PacketNumber pn = p.pn;
  st.sent.emplace(pn, std::move(p));
}

// Undoes the counts made by OnPacketSent; the caller still has to erase the packet from the map.
void LossDetection::Remove(SpaceState& st, const SentPacket& p) {
  if (p.inFlight) {
    bytesInFlight_ -= p.bytes;
    if (p.ackEliciting) --st.elicitingInFlight;
  }
}

Result<AckOutcome> LossDetection::OnAck(Space s, const AckFrame& ack, Duration ackDelay,
                                        Instant now, const Context& ctx) {
  auto& st = spaces_[Idx(s)];
  const auto largest = static_cast<PacketNumber>(ack.Largest());
  if (largest > st.largestSent)
    return Unexpected(
        TransportError(Code::kProtocolViolation, "ACK of a packet never sent", TypeOf(Frame(ack))));
  AckOutcome out;
  out.priorInFlight = bytesInFlight_;
  st.largestAcked = std::max(st.largestAcked, largest);
  // Ranges descend; collect each one's packets ascending, then put the whole list in order.
  for (auto r = ack.ranges.rbegin(); r != ack.ranges.rend(); ++r) {
    // The search walks packets still held, not numbers, so a huge acknowledged range costs no more
    // than the packets it matches.
    auto it = st.sent.lower_bound(static_cast<PacketNumber>(r->smallest));
    while (it != st.sent.end() && it->first <= static_cast<PacketNumber>(r->largest)) {
      out.acked.push_back(std::move(it->second));
      it = st.sent.erase(it);
    }
  }
  // An ACK that repeats old ranges ends here and leaves the estimate, probe count and timers
  // alone.
  if (out.acked.empty()) return out;
  bool anyEliciting = false;
  for (const auto& p : out.acked) {
    Remove(st, p);
    anyEliciting |= p.ackEliciting;
  }
  // Ranges were walked from lowest to highest, so the last entry has the highest number.
  const SentPacket& last = out.acked.back();
  out.largestNewlyAcked = last.pn == largest;
  if (out.largestNewlyAcked && anyEliciting) {
    Duration delay = s == Space::kInitial ? Duration{} : ackDelay;
    if (ctx.handshakeConfirmed) delay = std::min(delay, ctx.maxAckDelay);
    rtt_.Update(now - last.timeSent, delay);
    out.rttUpdated = true;
  }
  // Runs after the round-trip update because the loss delay is computed from the new estimate.
  out.lost = DetectLost(st, now);
  if (ctx.peerValidatedAddress) ptoCount_ = 0;
  armedAt_ = now;
  return out;
}

std::vector<SentPacket> LossDetection::DetectLost(SpaceState& st, Instant now) {
  std::vector<SentPacket> lost;
  st.lossTime = Instant{};
  if (st.largestAcked < 0) return lost;
  const Duration base = std::max(rtt_.LatestRTT(), rtt_.Smoothed());
  // With a base of 80 ms a packet counts as lost after 90 ms, unless kGranularity is larger.
  const Duration lossDelay = std::max<Duration>(base * 9 / 8, kGranularity);
  for (auto it = st.sent.begin(); it != st.sent.end() && it->first <= st.largestAcked;) {
    const SentPacket& p = it->second;
    if (p.timeSent + lossDelay <= now || st.largestAcked >= p.pn + kPacketThreshold) {
      Remove(st, p);
      lost.push_back(std::move(it->second));
      it = st.sent.erase(it);
      continue;
    }
    // Packets that survive set the loss timer to the earliest moment one of them would time out.
    const Instant when = p.timeSent + lossDelay;
    if (st.lossTime == Instant{} || when < st.lossTime) st.lossTime = when;
    ++it;
  }
  return lost;
}

Instant LossDetection::EarliestLossTime(Space* which) const {
  Instant best{};
  for (int i = 0; i < kSpaces; ++i) {
    const Instant t = spaces_[i].lossTime;
    if (t != Instant{} && (best == Instant{} || t < best)) {
      best = t;
      *which = static_cast<Space>(i);
    }
  }
  return best;
}

Instant LossDetection::PtoDeadline(const Context& ctx, Space* which) const {
  // Each expired probe doubles the wait: 140 ms becomes 560 ms after two. The cap of 30 keeps the
  // shift within 64 bits.
  Duration duration = (rtt_.Smoothed() + std::max(4 * rtt_.Variation(), kGranularity)) *
                      (std::int64_t{1} << std::min(ptoCount_, 30));
  const bool anyInFlight = std::any_of(spaces_.begin(), spaces_.end(), [](const SpaceState& st) {
    return st.elicitingInFlight > 0;
  });
  if (!anyInFlight) {
    // A client whose address is not yet validated keeps probing so the server can send more.
    *which = ctx.haveHandshakeKeys ? Space::kHandshake : Space::kInitial;
    return armedAt_ + duration;
  }
  Instant best{};
  for (int i = 0; i < kSpaces; ++i) {
    const auto& st = spaces_[i];
    if (st.elicitingInFlight == 0) continue;
    Duration d = duration;
    if (i == Idx(Space::kApplication)) {
      // Until the handshake is confirmed, application data arms no probe, and the result may be
      // Instant{}.
      if (!ctx.handshakeConfirmed) break;
      d += ctx.maxAckDelay * (std::int64_t{1} << std::min(ptoCount_, 30));
    }
    const Instant t = st.lastElicitingSent + d;
    if (best == Instant{} || t < best) {
      best = t;
      *which = static_cast<Space>(i);
    }
  }
  return best;
}

Instant LossDetection::TimerDeadline(const Context& ctx) const {
  Space s{};
  if (Instant t = EarliestLossTime(&s); t != Instant{}) return t;
  const bool anyInFlight = std::any_of(spaces_.begin(), spaces_.end(), [](const SpaceState& st) {
    return st.elicitingInFlight > 0;
  });
  // With nothing in flight, only a client the server has not yet validated needs a timer.
  if (!anyInFlight && (!ctx.isClient || ctx.peerValidatedAddress)) return Instant{};
  return PtoDeadline(ctx, &s);
}

TimeoutOutcome LossDetection::OnTimeout(Instant now, const Context& ctx) {
  TimeoutOutcome out;
  Space s{};
  // A pending loss time takes precedence: even if it is not yet due, no probe is sent.
  if (Instant t = EarliestLossTime(&s); t != Instant{}) {
    if (t <= now) {
      out.lost = DetectLost(spaces_[Idx(s)], now);
      out.lostSpace = s;
    }
    return out;
  }
  const Instant deadline = TimerDeadline(ctx);
  if (deadline == Instant{} || deadline > now) return out;
  // Called again for the space, which TimerDeadline does not pass on.
  PtoDeadline(ctx, &s);
  out.probe = s;
  ++ptoCount_;
  armedAt_ = now;
  return out;
}

std::vector<SentPacket> LossDetection::Discard(Space s) {
  auto& st = spaces_[Idx(s)];
  std::vector<SentPacket> gone;
  for (auto& [pn, p] : st.sent) {
    // Bytes in flight are shared, so these packets must be taken off the total or they would count
    // against the other spaces forever.
    Remove(st, p);
    gone.push_back(std::move(p));
  }
  st.sent.clear();
  st.lossTime = Instant{};
  st.lastElicitingSent = Instant{};
  st.elicitingInFlight = 0;
  ptoCount_ = 0;
  return gone;
}

}  // namespace veyra::quic
