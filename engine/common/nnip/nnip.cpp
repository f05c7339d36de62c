/*
 * Builds addresses from raw bytes, finds the last address of a prefix and gives prefixes a total
 * order.
 */
#include "engine/common/nnip/nnip.h"

namespace veyra::nnip {

netip::Addr IpToAddr(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return netip::Addr::FromSlice(b);
  if (b.size() == 16) return netip::Addr::FromSlice(b).Unmap();
  return netip::Addr();
}

netip::Addr UnMasked(const netip::Prefix& p) {
  if (!p.IsValid()) return netip::Addr();
  // IPv4 occupies the low 32 of 128 bits, so a /8 counts as 104 and leaves 24 host bits.
  int total = p.addr().Is4() ? p.bits() + 96 : p.bits();
  std::uint64_t hi = p.addr().Hi(), lo = p.addr().Lo();
  int hostBits = 128 - total;
  if (hostBits >= 64) {
    lo = ~0ULL;
    // Exactly 64 host bits leave hi alone, since shifting by 64 is undefined; 110 shifts by 18,
    // setting 46 bits.
    hi |= hostBits >= 128 ? ~0ULL : (hostBits == 64 ? 0 : (~0ULL >> (128 - hostBits)));
  } else if (hostBits > 0) {
    lo |= ~0ULL >> (64 - hostBits);
  }
  return netip::Addr::FromUint128(hi, lo, p.addr().Is4());
}

int PrefixCompare(const netip::Prefix& a, const netip::Prefix& b) {
  auto ma = a.Masked().addr(), mb = b.Masked().addr();
  if (auto c = ma <=> mb; c != 0) return c < 0 ? -1 : 1;
  if (a.bits() != b.bits()) return a.bits() < b.bits() ? -1 : 1;
  if (auto c = a.addr() <=> b.addr(); c != 0) return c < 0 ? -1 : 1;
  return 0;
}

}  // namespace veyra::nnip
