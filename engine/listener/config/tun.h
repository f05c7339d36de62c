// Settings of the TUN inbound, compared by the listener manager to decide whether a running
// device can stay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/common/structure/structure.h"
#include "engine/constant/types.h"

namespace veyra::structure {
// The stack name reads in any case; an unknown one is the plain "invalid tun stack".
template <>
struct TextCodec<constant::TUNStack> {
  static constexpr std::string_view kName = "constant.TUNStack";
  static constexpr bool kPlainError = true;
  static Error Parse(std::string_view text, constant::TUNStack& out);
  static std::string Format(const constant::TUNStack& v);
};
}  // namespace veyra::structure

namespace veyra::listener::config {

// Plain settings of one TUN inbound. Comparing takes two steps because Sort changes the record
// while Equal only reads it. A new member belongs in the field table and in Equal and, if it is a
// list, in Sort as well; forgetting the last would make the order of its entries count.
struct Tun {
  bool Enable = false;
  std::string Device;
  // The TextCodec above converts this to and from text, so configuration and JSON hold a stack
  // name, not the enum's number.
  constant::TUNStack Stack = constant::TUNStack::TunGvisor;
  // Entries are compared as texts, so two spellings of the same target count as a difference even
  // after sorting.
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;

  // Zero is left out of the JSON by omitempty, which makes an unset MTU and an explicit 0 look
  // alike there; Equal sees the same 0 in both cases.
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  // Nothing in Sort or Equal checks that this list holds IPv4 and the next one IPv6. Whoever fills
  // them has to keep the families apart, since a prefix in the other list makes two records
  // unequal.
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteAddress;
  // These are texts, not prefixes, so they sort by characters and not through PrefixLess.
  std::vector<std::string> RouteAddressSet;
  std::vector<netip::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  // Numbers sort by value, 9 before 10, while the range texts beside them sort by characters, "10"
  // before "9". Either order serves, provided both sides of a comparison get the same one.
  std::vector<std::uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<std::uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  // The type carries no unit and Equal compares the raw number, so both records must have been
  // filled in the same unit.
  std::int64_t UDPTimeout = 0;
  // Written to JSON even when 0, unlike the other numbers in this record, because its tag has no
  // omitempty.
  int FileDescriptor = 0;

  // These four lists stay separate from RouteAddress and RouteExcludeAddress. Equal does not merge
  // them, so the same prefix given once as route-address and once as inet4-route-address yields
  // two unequal records.
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;

  // Sorts every list in place, so that the order a user lists entries in never counts.
  void Sort();
  // Field by field; prefixes compare address, zone and length (198.18.0.1/16 is not
  // 198.18.0.0/16). Sort both sides first.
  bool Equal(const Tun& other) const;
};

// The yaml and json keys use the same words; the json side adds omitempty to many of them. Equal
// works on the members and not on this table, so changing a tag affects reading and writing but
// not the comparison.
VEYRA_RECORD(
    Tun, VEYRA_FIELD(Enable, R"(yaml:"enable" json:"enable")"),
    VEYRA_FIELD(Device, R"(yaml:"device" json:"device")"),
    VEYRA_FIELD(Stack, R"(yaml:"stack" json:"stack")"),
    VEYRA_FIELD(DNSHijack, R"(yaml:"dns-hijack" json:"dns-hijack")"),
    VEYRA_FIELD(AutoRoute, R"(yaml:"auto-route" json:"auto-route")"),
    VEYRA_FIELD(AutoDetectInterface,
                R"(yaml:"auto-detect-interface" json:"auto-detect-interface")"),
    VEYRA_FIELD(MTU, R"(yaml:"mtu" json:"mtu,omitempty")"),
    VEYRA_FIELD(GSO, R"(yaml:"gso" json:"gso,omitempty")"),
    VEYRA_FIELD(GSOMaxSize, R"(yaml:"gso-max-size" json:"gso-max-size,omitempty")"),
    VEYRA_FIELD(Inet4Address, R"(yaml:"inet4-address" json:"inet4-address,omitempty")"),
    VEYRA_FIELD(Inet6Address, R"(yaml:"inet6-address" json:"inet6-address,omitempty")"),
    VEYRA_FIELD(IPRoute2TableIndex,
                R"(yaml:"iproute2-table-index" json:"iproute2-table-index,omitempty")"),
    VEYRA_FIELD(IPRoute2RuleIndex,
                R"(yaml:"iproute2-rule-index" json:"iproute2-rule-index,omitempty")"),
    VEYRA_FIELD(AutoRedirect, R"(yaml:"auto-redirect" json:"auto-redirect,omitempty")"),
    VEYRA_FIELD(AutoRedirectInputMark,
                R"(yaml:"auto-redirect-input-mark" json:"auto-redirect-input-mark,omitempty")"),
    VEYRA_FIELD(AutoRedirectOutputMark,
                R"(yaml:"auto-redirect-output-mark" json:"auto-redirect-output-mark,omitempty")"),
    VEYRA_FIELD(StrictRoute, R"(yaml:"strict-route" json:"strict-route,omitempty")"),
    VEYRA_FIELD(RouteAddress, R"(yaml:"route-address" json:"route-address,omitempty")"),
    VEYRA_FIELD(RouteAddressSet, R"(yaml:"route-address-set" json:"route-address-set,omitempty")"),
    VEYRA_FIELD(RouteExcludeAddress,
                R"(yaml:"route-exclude-address" json:"route-exclude-address,omitempty")"),
    VEYRA_FIELD(RouteExcludeAddressSet,
                R"(yaml:"route-exclude-address-set" json:"route-exclude-address-set,omitempty")"),
    VEYRA_FIELD(IncludeInterface, R"(yaml:"include-interface" json:"include-interface,omitempty")"),
    VEYRA_FIELD(ExcludeInterface, R"(yaml:"exclude-interface" json:"exclude-interface,omitempty")"),
    VEYRA_FIELD(IncludeUID, R"(yaml:"include-uid" json:"include-uid,omitempty")"),
    VEYRA_FIELD(IncludeUIDRange, R"(yaml:"include-uid-range" json:"include-uid-range,omitempty")"),
    VEYRA_FIELD(ExcludeUID, R"(yaml:"exclude-uid" json:"exclude-uid,omitempty")"),
    VEYRA_FIELD(ExcludeUIDRange, R"(yaml:"exclude-uid-range" json:"exclude-uid-range,omitempty")"),
    VEYRA_FIELD(IncludeAndroidUser,
                R"(yaml:"include-android-user" json:"include-android-user,omitempty")"),
    VEYRA_FIELD(IncludePackage, R"(yaml:"include-package" json:"include-package,omitempty")"),
    VEYRA_FIELD(ExcludePackage, R"(yaml:"exclude-package" json:"exclude-package,omitempty")"),
    VEYRA_FIELD(EndpointIndependentNat,
                R"(yaml:"endpoint-independent-nat" json:"endpoint-independent-nat,omitempty")"),
    VEYRA_FIELD(UDPTimeout, R"(yaml:"udp-timeout" json:"udp-timeout,omitempty")"),
    VEYRA_FIELD(FileDescriptor, R"(yaml:"file-descriptor" json:"file-descriptor")"),
    VEYRA_FIELD(Inet4RouteAddress,
                R"(yaml:"inet4-route-address" json:"inet4-route-address,omitempty")"),
    VEYRA_FIELD(Inet6RouteAddress,
                R"(yaml:"inet6-route-address" json:"inet6-route-address,omitempty")"),
    VEYRA_FIELD(
        Inet4RouteExcludeAddress,
        R"(yaml:"inet4-route-exclude-address" json:"inet4-route-exclude-address,omitempty")"),
    VEYRA_FIELD(
        Inet6RouteExcludeAddress,
        R"(yaml:"inet6-route-exclude-address" json:"inet6-route-exclude-address,omitempty")"))

// The prefixes parsed from `texts` in order; the first text that is no prefix ends it with
// the parser's error.
Result<std::vector<netip::Prefix>> StringSliceToNetipPrefixSlice(
    const std::vector<std::string>& texts);

// Masked network first (IPv4 before IPv6), then the shorter prefix, then the full address.
bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b);

}  // namespace veyra::listener::config
