// A set of IP addresses built from prefixes: filled once, merged into sorted disjoint ranges,
// then tested by binary search from any number of threads.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/constant/rule.h"
#include "engine/common/netip/netip.h"

namespace veyra::component::cidr {

// Inclusive range of one family.
struct IpRange {
  netip::Addr from;
  netip::Addr to;
  bool operator==(const IpRange&) const = default;
};

class IpCidrSet final : public constant::IpMatcher {
 public:
  // Appends the prefix's range; the parser's error when the text is no prefix.
  Result<> AddIpCidrForString(std::string_view prefix);
  // Appends the prefix's range without merging; "not valid ipcidr range: %s" for an invalid one.
  Result<> AddIpCidr(const netip::Prefix& prefix);
  // Replaces the ranges by the normal form (sorted, disjoint, adjacent ones joined) of their union.
  Result<> Merge();

  // Membership on the normal form; the zone is ignored and a mapped IPv6 address stays IPv6.
  bool IsContain(const netip::Addr& ip) const;
  // IpMatcher: false for a set without ranges.
  bool MatchIp(const netip::Addr& ip) const override { return IsContain(ip); }

  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  std::size_t Size() const { return v4_.size() + v6_.size(); }
  // The ranges, IPv4 before IPv6.
  std::vector<IpRange> Ranges() const;

 private:
  friend Result<IpCidrSet> ReadIpCidrSet(std::span<const std::uint8_t>& in);

  struct U128 {
    std::uint64_t hi = 0, lo = 0;
    auto operator<=>(const U128&) const = default;
  };
  template <class K>
  struct Span {
    K first, last;
  };
  void Append(const netip::Addr& from, const netip::Addr& to);
  // Samples every kBlock-th first address so a lookup searches a small, cache-resident array
  // and then one block.
  void Index();
  template <class K>
  static bool Find(const std::vector<Span<K>>& spans, const std::vector<K>& samples, const K& k);

  static constexpr std::size_t kBlock = 8;

  // Two families kept apart so a lookup compares plain integers.
  std::vector<Span<std::uint32_t>> v4_;
  std::vector<Span<U128>> v6_;
  std::vector<std::uint32_t> v4Samples_;  // empty while ranges are added
  std::vector<U128> v6Samples_;
};

// Reads the binary form: version byte 1, big-endian signed 64-bit range count (> 0), then per
// range 16 bytes first and 16 bytes last address (IPv4 as ::ffff:a.b.c.d). The ranges are taken
// as stored (not sorted or merged). On success `in` is advanced past the form.
Result<IpCidrSet> ReadIpCidrSet(std::span<const std::uint8_t>& in);
// The same form, appended to `out`; used to make fixtures and rule-set files.
void WriteIpCidrSet(const IpCidrSet& set, std::string& out);

}  // namespace veyra::component::cidr
