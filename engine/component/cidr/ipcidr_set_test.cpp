#include "engine/component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace veyra::component::cidr {
namespace {

using netip::Addr;

Addr A(std::string_view s) { return *Addr::Parse(s); }

IpCidrSet Build(std::initializer_list<std::string_view> prefixes) {
  IpCidrSet s;
  for (auto p : prefixes) EXPECT_TRUE(s.AddIpCidrForString(p)) << p;
  EXPECT_TRUE(s.Merge());
  return s;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(IpCidrSet, MergeJoinsOverlappingAndAdjacent) {
  struct Case {
    std::initializer_list<std::string_view> in;
    std::vector<std::pair<std::string_view, std::string_view>> want;
  };
  const Case cases[] = {
      // two adjacent halves become one range
      {{"10.0.0.0/9", "10.128.0.0/9"}, {{"10.0.0.0", "10.255.255.255"}}},
      // out of order, overlapping, a host bit set in the prefix
      {{"10.1.2.3/16", "10.0.0.0/8", "192.168.1.0/24"},
       {{"10.0.0.0", "10.255.255.255"}, {"192.168.1.0", "192.168.1.255"}}},
      // a gap of one address keeps ranges apart
      {{"1.0.0.0/32", "1.0.0.2/32"}, {{"1.0.0.0", "1.0.0.0"}, {"1.0.0.2", "1.0.0.2"}}},
      // the top of the space absorbs what follows; families never join; IPv4 comes first
      {{"::/0", "255.255.255.255/32", "0.0.0.0/0", "::ffff:0:0/96"},
       {{"0.0.0.0", "255.255.255.255"}, {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}},
      // IPv6 ranges crossing the 64-bit halves join
      {{"2001:db8::/64", "2001:db8:0:1::/64", "2001:db8:0:2::1/128"},
       {{"2001:db8::", "2001:db8:0:1:ffff:ffff:ffff:ffff"},
        {"2001:db8:0:2::1", "2001:db8:0:2::1"}}},
  };
  for (const auto& c : cases) {
    auto got = Build(c.in).Ranges();
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].from.String(), c.want[i].first);
      EXPECT_EQ(got[i].to.String(), c.want[i].second);
    }
  }
}

TEST(IpCidrSet, Contains) {
  auto s = Build({"10.0.0.0/8", "172.16.0.0/12", "fe80::/10", "2001:db8::/32"});
  struct Case {
    std::string_view ip;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.1", true},         {"9.255.255.255", false}, {"11.0.0.0", false},
      {"172.31.255.255", true},   {"172.32.0.0", false},    {"0.0.0.0", false},
      {"::ffff:10.0.0.1", false},  // a mapped address is IPv6 and the IPv6 ranges lack it
      {"fe80::1%eth0", true},      // the zone is ignored
      {"2001:db8:ffff::1", true}, {"2001:db9::", false},    {"::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.IsContain(A(c.ip)), c.want) << c.ip;
  EXPECT_FALSE(s.IsContain(Addr()));
  EXPECT_FALSE(IpCidrSet().MatchIp(A("10.0.0.1")));
}

TEST(IpCidrSet, ManyRangesAndAddingAfterMerge) {
  // Enough ranges to span many index blocks; every other /24 of 10.0.0.0/8.
  IpCidrSet s;
  for (int i = 0; i < 1000; i += 2)
    ASSERT_TRUE(s.AddIpCidrForString("10." + std::to_string(i / 256) + "." +
                                     std::to_string(i % 256) + ".0/24"));
  ASSERT_TRUE(s.Merge());
  ASSERT_EQ(s.Size(), 500u);
  for (int i = 0; i < 1000; ++i) {
    std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".";
    EXPECT_EQ(s.IsContain(A(net + "0")), i % 2 == 0) << net;
    EXPECT_EQ(s.IsContain(A(net + "255")), i % 2 == 0) << net;
  }
  EXPECT_FALSE(s.IsContain(A("9.255.255.255")));
  ASSERT_TRUE(s.AddIpCidrForString("10.0.1.0/24"));
  (void)s.IsContain(A("10.0.1.1"));  // before the next merge the answer may be stale, not unsafe
  ASSERT_TRUE(s.Merge());
  EXPECT_TRUE(s.IsContain(A("10.0.1.1")));
  EXPECT_EQ(s.Size(), 499u);
}

TEST(IpCidrSet, AddErrors) {
  IpCidrSet s;
  auto e = s.AddIpCidrForString("10.0.0.0");
  ASSERT_FALSE(e);
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0/33"));
  auto bad = s.AddIpCidr(netip::Prefix());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "not valid ipcidr range: invalid Prefix");
  EXPECT_TRUE(s.IsEmpty());
}

// Hand-made bytes, independent of the writer.
const std::string kMapped1 = std::string(10, '\0') + "\xff\xff" +
                             std::string("\x01\x00\x00\x00", 4) + std::string(10, '\0') +
                             "\xff\xff" + std::string("\x01\x00\x00\xff", 4);
const std::string kOneRange = std::string("\x01\0\0\0\0\0\0\0\x01", 9) + kMapped1;

TEST(ReadIpCidrSet, HandMadeForm) {
  auto data = Bytes(kOneRange + "tail");
  std::span<const std::uint8_t> in(data);
  auto s = ReadIpCidrSet(in);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Size(), 1u);
  EXPECT_EQ(s->Ranges()[0].from.String(), "1.0.0.0");
  EXPECT_EQ(s->Ranges()[0].to.String(), "1.0.0.255");
  EXPECT_TRUE(s->IsContain(A("1.0.0.7")));
  EXPECT_FALSE(s->IsContain(A("1.0.1.0")));
  EXPECT_EQ(in.size(), 4u);  // left just past the form
}

TEST(ReadIpCidrSet, Errors) {
  struct Case {
    std::string bytes;
    std::string_view want;
  };
  const std::string v1 = "\x01";
  const Case cases[] = {
      {"", "EOF"},
      {"\x02" + kOneRange.substr(1), "version is invalid"},
      {v1 + std::string(8, '\0'), "length is invalid"},
      {v1 + std::string(8, '\xff'), "length is invalid"},  // -1
      {v1 + std::string(3, '\0'), "unexpected EOF"},
      {v1, "EOF"},
      {kOneRange.substr(0, 9), "EOF"},                  // no range at all
      {kOneRange.substr(0, 9 + 16), "EOF"},             // cut between the two addresses
      {kOneRange.substr(0, 9 + 20), "unexpected EOF"},  // cut inside an address
      {kOneRange.substr(0, kOneRange.size() - 1), "unexpected EOF"},
      // a count far beyond the input is refused without reserving room for it
      {v1 + std::string("\x3f\xff\xff\xff\xff\xff\xff\xff", 8) + kMapped1, "EOF"},
  };
  for (const auto& c : cases) {
    auto data = Bytes(c.bytes);
    std::span<const std::uint8_t> in(data);
    auto s = ReadIpCidrSet(in);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST(ReadIpCidrSet, WriterRoundTrip) {
  // (An IPv6 range of mapped addresses cannot survive the form: it reads back as IPv4.)
  auto s = Build({"1.0.0.0/24", "10.0.0.0/8", "::1/128", "2001:db8::/32", "::2/127"});
  std::string out;
  WriteIpCidrSet(s, out);
  EXPECT_EQ(out.substr(0, 9), std::string("\x01\0\0\0\0\0\0\0\x04", 9));
  auto data = Bytes(out);
  std::span<const std::uint8_t> in(data);
  auto r = ReadIpCidrSet(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Ranges(), s.Ranges());
  EXPECT_TRUE(in.empty());
}

TEST(ReadIpCidrSet, DamagedFormsAreSafe) {
  std::string bin;
  WriteIpCidrSet(Build({"1.0.0.0/24", "10.0.0.0/8", "2001:db8::/32"}), bin);
  for (std::size_t n = 0; n < bin.size(); ++n) {
    auto data = Bytes(bin.substr(0, n));
    std::span<const std::uint8_t> in(data);
    EXPECT_FALSE(ReadIpCidrSet(in)) << n;
  }
  // The ranges are taken as stored, so a flipped bit may give an unsorted set: answers may be
  // wrong, but reading and testing stay inside the data.
  for (std::size_t bit = 0; bit < bin.size() * 8; ++bit) {
    std::string b = bin;
    b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1 << (bit % 8)));
    auto data = Bytes(b);
    std::span<const std::uint8_t> in(data);
    auto s = ReadIpCidrSet(in);
    if (!s) continue;
    for (auto a : {"1.0.0.1", "10.9.9.9", "2001:db8::1", "::"}) (void)s->IsContain(A(a));
  }
}

TEST(ReadIpCidrSet, MixedFamilyRangeHoldsNothing) {
  // from ::ffff:1.0.0.0 (IPv4 once read) to 2001:db8:: (IPv6)
  std::string body = std::string(10, '\0') + "\xff\xff" + std::string("\x01\x00\x00\x00", 4) +
                     std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0');
  auto data = Bytes(std::string("\x01\0\0\0\0\0\0\0\x01", 9) + body);
  std::span<const std::uint8_t> in(data);
  auto s = ReadIpCidrSet(in);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->IsContain(A("1.0.0.1")));
  EXPECT_FALSE(s->IsContain(A("::1")));
}

}  // namespace
}  // namespace veyra::component::cidr
