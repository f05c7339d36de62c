// Any bytes as an upstream's answer: decoding, then what the resolver does with an answer
// (addresses, TTL updates, OPT removal, client subnet) and packing it again.
#include <cstddef>
#include <cstdint>

#include "engine/dns/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veyra;
  auto m = dnsmsg::Msg::Unpack(std::span(data, size));
  if (!m) return 0;
  (void)dns::msgToIP(*m);
  for (const auto& q : m->Questions()) (void)q.String();
  dnsmsg::Msg copy = *m;
  dns::updateMsgTTL(copy, size % 600);
  dns::setMsgTTL(copy, 1);
  (void)copy.Pack();
  dnsmsg::Msg ecs = *m;
  auto prefix = size % 2 ? netip::Prefix::Parse("192.0.2.0/24") : netip::Prefix::Parse("2001:db8::/48");
  (void)dns::setEdns0Subnet(ecs, *prefix, size % 3 == 0);
  (void)ecs.Pack();
  copy.StripOpt();
  (void)copy.Pack(false);
  (void)dns::handleMsgWithEmptyAnswer(*m);
  return 0;
}
