// Pure ACKs made redundant within one burst of packets the stack sends: a TCP segment without
// payload, with ACK as its only flag and no option but NOP and timestamps, is left out when a
// later such segment of the same flow in the burst acknowledges strictly more. Duplicate ACKs
// (the same number) and window updates are all kept, so fast retransmit and flow control see
// what they would see without thinning.
#pragma once

#include <cstdint>
#include <vector>

namespace veyra::component::netstack {

// Removes the redundant pure ACKs of `burst` in place, keeping the order of the rest.
void ThinPureAcks(std::vector<std::vector<std::uint8_t>>& burst);

}  // namespace veyra::component::netstack
