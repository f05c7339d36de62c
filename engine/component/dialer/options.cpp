/*
 * Builds closures that write settings into an Options record when applied, so the order of
 * application decides: a later closure overwrites an earlier one that touches the same field.
 */
#include "engine/component/dialer/options.h"

namespace veyra::component::dialer {

Option WithInterface(std::string name) {
  return [name = std::move(name)](Options& o) { o.interfaceName = name; };
}
Option WithRoutingMark(std::int32_t mark) {
  return [mark](Options& o) { o.routingMark = mark; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](Options& o) { o.addrReuse = reuse; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](Options& o) { o.resolver = r; };
}
Option WithPreferIPv4() {
  return [](Options& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](Options& o) { o.prefer = 6; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](Options& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithTFO(bool on) {
  return [on](Options& o) { o.tfo = on; };
}
Option WithMPTCP(bool on) {
  return [on](Options& o) { o.mpTcp = on; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](Options& o) { o.netDialer = d; };
}
// Replaces the whole record, so anything set by options applied before it is lost, while those
// applied after it still count.
Option WithOption(Options opt) {
  return [opt = std::move(opt)](Options& o) { o = opt; };
}

}  // namespace veyra::component::dialer
