/*
 * Checks the last address of a prefix for host parts of different widths, the unwrapping of mapped
 * addresses and the sign of prefix comparison.
 */
#include "engine/common/nnip/nnip.h"

#include <gtest/gtest.h>

namespace veyra::nnip {
namespace {

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

TEST(Nnip, UnMasked) {
  EXPECT_EQ(UnMasked(P("10.0.0.1/8")).String(), "10.255.255.255");
  EXPECT_EQ(UnMasked(P("192.168.1.0/24")).String(), "192.168.1.255");
  // Eight host bits are free, so the final 1 becomes ff.
  EXPECT_EQ(UnMasked(P("fd00::1/120")).String(), "fd00::ff");
  // A length below 64 makes the host part span both halves.
  auto a = UnMasked(P("2001:db8::/18"));
  EXPECT_EQ(a.Hi() & 0x3FFFFFFFFFFFULL, 0x3FFFFFFFFFFFULL);  // 46 of the 110 host bits are in Hi
  EXPECT_EQ(a.Lo(), ~0ULL);
  EXPECT_FALSE(UnMasked(netip::Prefix()).IsValid());
}

TEST(Nnip, IpToAddrAndCompare) {
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
  EXPECT_EQ(IpToAddr(mapped).String(), "1.2.3.4");
  std::uint8_t three[3] = {};
  EXPECT_FALSE(IpToAddr(three).IsValid());
  // The masked addresses are equal here, so the length decides.
  EXPECT_EQ(PrefixCompare(P("10.0.0.0/8"), P("10.0.0.0/16")), -1);
  EXPECT_EQ(PrefixCompare(P("10.0.0.0/8"), P("11.0.0.0/8")), -1);
  EXPECT_EQ(PrefixCompare(P("10.0.0.0/8"), P("10.0.0.0/8")), 0);
}

}  // namespace
}  // namespace veyra::nnip
