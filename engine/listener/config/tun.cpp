/*
 * Gives TUN settings a fixed list order and a member-by-member comparison, and parses the stack
 * name and lists of prefixes. To compare two records, Sort is run on both and then Equal on the
 * pair; PrefixLess supplies the order of the prefix lists. The text codec lets the structure layer
 * read and write the stack as a name.
 */
#include "engine/listener/config/tun.h"

#include <algorithm>
#include <compare>

#include "engine/common/errors/gofmt.h"

namespace veyra::structure {

// Assigns out only once the name has parsed, so a failure leaves the caller's value alone; the
// empty Error at the end means success.
Error TextCodec<constant::TUNStack>::Parse(std::string_view text, constant::TUNStack& out) {
  auto s = constant::ParseTUNStack(text);
  if (!s) return s.error();
  out = *s;
  return {};
}

std::string TextCodec<constant::TUNStack>::Format(const constant::TUNStack& v) {
  return std::string(constant::ToString(v));
}

}  // namespace veyra::structure

namespace veyra::listener::config {

bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (auto c = a.Masked().addr() <=> b.Masked().addr(); c != 0) return c < 0;
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  return (a.addr() <=> b.addr()) < 0;
}

void Tun::Sort() {
  // The lists are grouped by element type, because a braced list of pointers in a range-for must
  // deduce to a single type.
  for (auto* l :
       {&DNSHijack, &RouteAddressSet, &RouteExcludeAddressSet, &IncludeInterface, &ExcludeInterface,
        &IncludeUIDRange, &ExcludeUIDRange, &IncludePackage, &ExcludePackage})
    std::sort(l->begin(), l->end());
  std::sort(IncludeUID.begin(), IncludeUID.end());
  std::sort(ExcludeUID.begin(), ExcludeUID.end());
  std::sort(IncludeAndroidUser.begin(), IncludeAndroidUser.end());
  for (auto* l :
       {&Inet4Address, &Inet6Address, &RouteAddress, &RouteExcludeAddress, &Inet4RouteAddress,
        &Inet6RouteAddress, &Inet4RouteExcludeAddress, &Inet6RouteExcludeAddress})
    std::sort(l->begin(), l->end(), PrefixLess);
}

bool Tun::Equal(const Tun& o) const {
  // Every member, in record order; a field added to Tun must be added here too.
  return Enable == o.Enable && Device == o.Device && Stack == o.Stack && DNSHijack == o.DNSHijack &&
         AutoRoute == o.AutoRoute && AutoDetectInterface == o.AutoDetectInterface && MTU == o.MTU &&
         GSO == o.GSO && GSOMaxSize == o.GSOMaxSize && Inet4Address == o.Inet4Address &&
         Inet6Address == o.Inet6Address && IPRoute2TableIndex == o.IPRoute2TableIndex &&
         IPRoute2RuleIndex == o.IPRoute2RuleIndex && AutoRedirect == o.AutoRedirect &&
         AutoRedirectInputMark == o.AutoRedirectInputMark &&
         AutoRedirectOutputMark == o.AutoRedirectOutputMark && StrictRoute == o.StrictRoute &&
         RouteAddress == o.RouteAddress && RouteAddressSet == o.RouteAddressSet &&
         RouteExcludeAddress == o.RouteExcludeAddress &&
         RouteExcludeAddressSet == o.RouteExcludeAddressSet &&
         IncludeInterface == o.IncludeInterface && ExcludeInterface == o.ExcludeInterface &&
         IncludeUID == o.IncludeUID && IncludeUIDRange == o.IncludeUIDRange &&
         ExcludeUID == o.ExcludeUID && ExcludeUIDRange == o.ExcludeUIDRange &&
         IncludeAndroidUser == o.IncludeAndroidUser && IncludePackage == o.IncludePackage &&
         ExcludePackage == o.ExcludePackage && EndpointIndependentNat == o.EndpointIndependentNat &&
         UDPTimeout == o.UDPTimeout && FileDescriptor == o.FileDescriptor &&
         Inet4RouteAddress == o.Inet4RouteAddress && Inet6RouteAddress == o.Inet6RouteAddress &&
         Inet4RouteExcludeAddress == o.Inet4RouteExcludeAddress &&
         Inet6RouteExcludeAddress == o.Inet6RouteExcludeAddress;
}

Result<std::vector<netip::Prefix>> StringSliceToNetipPrefixSlice(
    const std::vector<std::string>& texts) {
  // Being local, the list is dropped on failure, so callers get all prefixes or none; empty input
  // gives an empty list.
  std::vector<netip::Prefix> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    auto p = netip::Prefix::Parse(t);
    if (!p) return Unexpected(Errorf("netip.ParsePrefix(%q): invalid prefix", t));
    out.push_back(*p);
  }
  return out;
}

}  // namespace veyra::listener::config
