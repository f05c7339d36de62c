/*
 * Builds and evaluates the address rules. Both factories parse the payload as a prefix and replace
 * the parser's own error with the shared payload error. At match time both rules pick the source
 * or destination address through one helper; the prefix rule then tests containment, while the
 * suffix rule compares bytes from the end. Neither resolves a host name here: they work on the
 * address already in the metadata.
 */
#include "engine/rules/common/ipcidr.h"

#include <algorithm>

namespace veyra::rules::common {

// A function-local static is built on first use, with thread-safe initialisation, and every caller
// gets a reference to the same object.
const Error& ErrPayload() {
  static const Error e = Error::New("payloadRule error");
  return e;
}

namespace {
// Returns a reference into `m`, so the result must not outlive the metadata.
const netip::Addr& RuleAddr(const constant::Metadata& m, bool source) {
  return source ? m.SrcIP : m.DstIP;
}
}  // namespace

std::pair<bool, std::string> IPCIDR::Match(constant::Metadata& m) const {
  const netip::Addr& ip = RuleAddr(m, isSourceIP_);
  // An address that is not set is a plain miss, whatever the prefix.
  if (!ip.IsValid()) return Hit(false);
  // The zone is removed before the test, so fe80::1%eth0 is compared as fe80::1.
  return Hit(ip.Zone().empty() ? ipnet_.Contains(ip) : ipnet_.Contains(ip.WithZone("")));
}

IPCIDROption WithIPCIDRSourceIP(bool flag) {
  return [flag](IPCIDR& r) { r.isSourceIP_ = flag; };
}
IPCIDROption WithIPCIDRNoResolve(bool flag) {
  return [flag](IPCIDR& r) { r.noResolveIP_ = flag; };
}

Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view prefix, std::string_view adapter,
                                          const std::vector<IPCIDROption>& options) {
  auto p = netip::Prefix::Parse(prefix);
  if (!p) return Unexpected(ErrPayload());
  auto r = std::make_shared<IPCIDR>(*p, std::string(adapter));
  // Options run in order on the new object, so a later one overrides an earlier one for the same
  // flag. With none, the rule tests the destination and asks for resolution.
  for (const auto& o : options) o(*r);
  return r;
}

IPSuffix::IPSuffix(netip::Prefix p, std::string payload, std::string adapter, bool isSourceIP,
                   bool noResolveIP)
    : Base(std::move(adapter)),
      bits_(p.bits()),
      payload_(std::move(payload)),
      isSourceIP_(isSourceIP),
      noResolveIP_(noResolveIP) {
  auto b = p.addr().Bytes();
  len_ = b.size();
  std::copy(b.begin(), b.end(), ipBytes_.begin());
}

std::pair<bool, std::string> IPSuffix::Match(constant::Metadata& m) const {
  auto ip = RuleAddr(m, isSourceIP_).Bytes();
  // Addresses of different lengths never match, so an IPv4 suffix does not apply to a 16-byte
  // address.
  if (ip.size() != len_) return Hit(false);
  const std::size_t n = static_cast<std::size_t>(bits_) / 8;
  const int r = bits_ % 8;
  for (std::size_t i = len_ - n; i < len_; ++i)
    if (ip[i] != ipBytes_[i]) return Hit(false);
  // Returning here also keeps the index below from wrapping when the suffix covers the whole
  // address.
  if (r == 0) return Hit(true);
  const std::size_t i = len_ - n - 1;
  // Shifting left drops the high bits that are not part of the suffix. The cast is needed because
  // the shift yields an int: with r = 4, 0x31 and 0x01 both become 0x10.
  return Hit(static_cast<std::uint8_t>(ip[i] << (8 - r)) ==
             static_cast<std::uint8_t>(ipBytes_[i] << (8 - r)));
}

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view prefix, std::string_view adapter,
                                              bool isSource, bool noResolve) {
  auto p = netip::Prefix::Parse(prefix);
  if (!p) return Unexpected(ErrPayload());
  return std::make_shared<IPSuffix>(*p, std::string(prefix), std::string(adapter), isSource,
                                    noResolve);
}

}  // namespace veyra::rules::common
