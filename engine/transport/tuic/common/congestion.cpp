/*
 * Turns a controller name into a congestion sender and puts it on a connection; an unknown name
 * leaves the connection as it was.
 */
#include "engine/transport/tuic/common/congestion.h"

#include "engine/transport/tuic/congestion/bbr_sender.h"
#include "engine/transport/tuic/congestion/cubic_sender.h"
#include "engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace veyra::transport::tuic::common {

quic::CongestionControlPtr NewCongestionController(std::string_view name,
                                                   quic::ByteCount p, int window) {
  const quic::ByteCount w = window == 0 ? 32 : window;
  const auto& clock = congestion::DefaultClock::Get();
  // Both ignore `window` and start at 32 packets: 40064 bytes for p = 1252.
  if (name == "cubic" || name == "new_reno")
    return std::make_unique<congestion::CubicSender>(clock, name == "new_reno", p, 32 * p,
                                                     20000 * p);
  if (name == "bbr" || name == "bbr_nimb_v2")
    return std::make_unique<congestion_v2::BbrSender>(clock, p, w * p, 20000 * p);
  // The windows count 1280-byte packets whatever `p` is: a window of 10 gives 12800 bytes, where
  // the branch above gives 12520 for p = 1252.
  if (name == "bbr_nimb_v1")
    return std::make_unique<congestion::BbrSender>(clock, p, w * 1280, 10000 * 1280);
  return nullptr;
}

void SetCongestionController(quic::Connection& conn, std::string_view name,
                             quic::ByteCount packetSize, int window) {
  if (auto cc = NewCongestionController(name, packetSize, window))
    conn.SetCongestionControl(std::move(cc));
}

}  // namespace veyra::transport::tuic::common
