#include "engine/transport/tuic/congestion/units.h"

#include "engine/log/log.h"

namespace veyra::transport::tuic::congestion {

const DefaultClock& DefaultClock::Get() {
  static const DefaultClock clock;
  return clock;
}

bool AcceptDatagramSize(ByteCount current, ByteCount next) {
  if (next >= current) return true;
  // The transport only raises the size; a caller that lowers it is at fault, but one
  // connection's mistake must not end the process.
  log::Errorln("congestion BUG: decreased max datagram size from %d to %d", current, next);
  return false;
}

}  // namespace veyra::transport::tuic::congestion
