// Address routines over netip values.
#pragma once

#include <cstdint>
#include <span>

#include "engine/common/netip/netip.h"

namespace veyra::nnip {

// 4 bytes: IPv4; 16 bytes: IPv6, or the embedded IPv4 of a mapped address; else invalid.
netip::Addr IpToAddr(std::span<const std::uint8_t> b);
// The last address of a prefix (host bits of the written address set to 1).
netip::Addr UnMasked(const netip::Prefix& p);
// Masked address order, then shorter first, then the written address; -1, 0 or 1.
int PrefixCompare(const netip::Prefix& a, const netip::Prefix& b);

}  // namespace veyra::nnip
