// The per-dial option record and its constructors.
#pragma once

#include <memory>
#include <string>

#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"
#include "engine/context/context.h"

namespace veyra::component::dialer {

using constant::ConnPtr;
using constant::Task;

// A low-level stream dialer. PlatformDialer is the system's own; any other implementation takes
// over a dial completely.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  // `address` is a literal IP and a port joined by a colon.
  virtual Task<Result<ConnPtr>> DialContext(context::Context ctx, std::string network,
                                            std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

struct Options {
  std::string interfaceName;  // empty: no binding
  bool fallbackBind = false;  // bind by source address instead of the socket option
  bool addrReuse = false;     // packet sockets only
  std::int32_t routingMark = 0;
  int network = 0;  // 0: both families; 4 or 6: that family only
  int prefer = 0;   // 0, 4 or 6 (dual-stack racing only)
  bool tfo = false;
  bool mpTcp = false;
  resolver::ResolverPtr resolver;  // empty: the proxy-server resolver
  NetDialerPtr netDialer;          // empty: the platform dialer
};

using Option = constant::DialOption;

Option WithInterface(std::string name);
Option WithRoutingMark(std::int32_t mark);
Option WithAddrReuse(bool reuse);
Option WithResolver(resolver::ResolverPtr r);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithOnlySingleStack(bool isIPv4);
Option WithTFO(bool on);
Option WithMPTCP(bool on);
Option WithNetDialer(NetDialerPtr d);
Option WithOption(Options o);

}  // namespace veyra::component::dialer
