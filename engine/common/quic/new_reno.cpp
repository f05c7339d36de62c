#include "engine/common/quic/new_reno.h"

#include <algorithm>
#include <limits>

namespace veyra::quic {

namespace {

ByteCount InitialWindow(ByteCount mss) {
  return std::min<ByteCount>(10 * mss, std::max<ByteCount>(14720, 2 * mss));
}

}  // namespace

NewReno::NewReno(ByteCount maxDatagramSize)
    : maxDatagram_(maxDatagramSize),
      cwnd_(InitialWindow(maxDatagramSize)),
      ssthresh_(std::numeric_limits<ByteCount>::max()),
      pacer_(maxDatagramSize) {}

void NewReno::UpdatePacingRate() {
  const Duration srtt = rtt_ ? rtt_->SmoothedRTT() : Duration{};
  if (srtt <= Duration{}) {
    pacer_.SetRate(0);  // no sample yet: the initial window goes out unpaced
    return;
  }
  pacer_.SetRate(1.25 * static_cast<double>(cwnd_) / std::chrono::duration<double>(srtt).count());
}

Instant NewReno::TimeUntilSend(ByteCount) {
  UpdatePacingRate();
  return pacer_.TimeUntilSend();
}

bool NewReno::HasPacingBudget(Instant now) {
  UpdatePacingRate();
  return pacer_.HasBudget(now);
}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  if (size <= maxDatagram_) return;
  // A window still at its initial size follows the larger datagram.
  if (cwnd_ == InitialWindow(maxDatagram_)) cwnd_ = InitialWindow(size);
  maxDatagram_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void NewReno::OnPacketSent(Instant sentTime, ByteCount, PacketNumber pn, ByteCount bytes,
                           bool isRetransmittable) {
  lastSent_ = std::max(lastSent_, pn);
  if (!isRetransmittable) return;
  UpdatePacingRate();
  pacer_.OnPacketSent(sentTime, bytes);
}

void NewReno::OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight,
                            Instant) {
  if (inRecovery_) {
    // Packets sent before the reduction do not grow the window; the first one sent after it
    // ends the recovery period.
    if (pn <= recoveryEnd_) return;
    inRecovery_ = false;
  }
  if (cwnd_ < ssthresh_) {
    // A window the sender did not fill is not evidence the path can take more.
    if (2 * priorInFlight < cwnd_) return;
    cwnd_ += ackedBytes;
    return;
  }
  if (priorInFlight + 3 * maxDatagram_ < cwnd_) return;
  avoidanceAcked_ += ackedBytes;
  if (avoidanceAcked_ >= cwnd_) {
    avoidanceAcked_ -= cwnd_;
    cwnd_ += maxDatagram_;
  }
}

void NewReno::OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) {
  // One reduction per round: losses of packets sent before the last one are already answered.
  if (pn <= recoveryEnd_) return;
  inRecovery_ = true;
  recoveryEnd_ = lastSent_;
  ssthresh_ = std::max(cwnd_ / 2, MinWindow());
  cwnd_ = ssthresh_;
  avoidanceAcked_ = 0;
}

}  // namespace veyra::quic
