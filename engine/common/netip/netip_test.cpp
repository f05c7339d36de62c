/*
 * Checks parsing, printing, masking, ordering and stepping of the netip values. Each test turns
 * literals into values and compares the outcome with fixed text or with another parsed value.
 * Refused text comes back as an empty optional, while SplitHostPort reports an error whose message
 * is compared word for word.
 */
#include "engine/common/netip/netip.h"

#include <gtest/gtest.h>

namespace veyra::netip {
namespace {

TEST(Addr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"256.1.1.1", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", nullptr},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"", nullptr},
      {"12345::", nullptr},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    // Ends the test on refusal, because the next line dereferences the optional.
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.out);
  }
  auto mapped = Addr::Parse("::ffff:1.2.3.4");
  EXPECT_TRUE(mapped->Is4In6());
  EXPECT_EQ(mapped->Unmap(), *Addr::Parse("1.2.3.4"));
  // Both share one 16-byte form, so it is the kind that keeps them unequal.
  EXPECT_NE(*mapped, *Addr::Parse("1.2.3.4"));
}

TEST(Prefix, ContainsAndMask) {
  auto p = *Prefix::Parse("10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(*Addr::Parse("10.200.0.1")));
  EXPECT_FALSE(p.Contains(*Addr::Parse("11.0.0.1")));
  EXPECT_FALSE(p.Contains(*Addr::Parse("::ffff:10.0.0.1")));
  auto v6 = *Prefix::Parse("2001:db8::/32");
  EXPECT_TRUE(v6.Contains(*Addr::Parse("2001:db8:ffff::1")));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33").has_value());
  // A leading zero is refused in the length as it is in an octet.
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/08").has_value());
}

TEST(HostPort, SplitAndJoin) {
  auto a = SplitHostPort("[::1]:53");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "::1");
  EXPECT_EQ(a->second, "53");
  EXPECT_EQ(SplitHostPort("example.com").error().Message(),
            "address example.com: missing port in address");
  EXPECT_EQ(SplitHostPort("a:b:c").error().Message(), "address a:b:c: too many colons in address");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(AddrPort::Parse("[::ffff:1.2.3.4]:80")->String(), "[::ffff:1.2.3.4]:80");
  // One past the largest 16-bit port.
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4:65536").has_value());
}

TEST(Addr, NextPrevAndOrder) {
  // The carry moves from the last octet into the third.
  EXPECT_EQ(Addr::Parse("10.0.0.255")->Next().String(), "10.0.1.0");
  EXPECT_FALSE(Addr::Parse("255.255.255.255")->Next().IsValid());
  EXPECT_FALSE(Addr::Parse("0.0.0.0")->Prev().IsValid());
  EXPECT_LT(*Addr::Parse("9.0.0.0"), *Addr::Parse("10.0.0.0"));
  EXPECT_LT(*Addr::Parse("255.0.0.0"), *Addr::Parse("::"));
}

}  // namespace
}  // namespace veyra::netip
