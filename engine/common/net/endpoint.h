// Conversions between Asio endpoints and the engine's address values.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

#include "engine/common/netip/netip.h"

namespace veyra::net {

netip::Addr FromAsio(const boost::asio::ip::address& a);
boost::asio::ip::address ToAsio(const netip::Addr& a);

template <class Endpoint>
netip::AddrPort FromEndpoint(const Endpoint& ep) {
  return netip::AddrPort(FromAsio(ep.address()), ep.port());
}
template <class Endpoint>
Endpoint ToEndpoint(const netip::AddrPort& ap) {
  return Endpoint(ToAsio(ap.addr()), ap.port());
}

}  // namespace veyra::net
