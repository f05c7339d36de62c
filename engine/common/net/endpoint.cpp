/*
 * Converts IP addresses between Asio and netip in both directions, carrying an IPv6 scope as a
 * decimal zone string.
 */
#include "engine/common/net/endpoint.h"

namespace veyra::net {

netip::Addr FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return netip::Addr::From4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  netip::Addr out = netip::Addr::From16(v6.to_bytes());
  if (v6.scope_id() != 0) out = out.WithZone(std::to_string(v6.scope_id()));
  return out;
}

boost::asio::ip::address ToAsio(const netip::Addr& a) {
  if (a.Is4()) return boost::asio::ip::address_v4(a.As4());
  if (!a.Is6()) return {};
  unsigned long scope = 0;
  if (!a.Zone().empty()) {
    std::string z(a.Zone());
    char* end = nullptr;
    scope = std::strtoul(z.c_str(), &end, 10);
    // Zone "3" gives scope 3; a zone that is not a plain number, such as "eth0", gives scope 0.
    if (end == nullptr || *end != '\0') scope = 0;
  }
  return boost::asio::ip::address_v6(a.As16(), static_cast<boost::asio::ip::scope_id_type>(scope));
}

}  // namespace veyra::net
