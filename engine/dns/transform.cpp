/*
 * Builds one DNS client per configured name server, choosing the client type by the entry's `Net`
 * word. Clients come out in configuration order, but an rcode entry that is refused is logged and
 * dropped, so positions in the result need not match those in the input. The shared resolver goes
 * to the kinds that take one.
 */
#include "engine/component/dialer/options.h"
#include "engine/dns/client.h"
#include "engine/dns/doh.h"
#include "engine/dns/doq.h"
#include "engine/dns/system.h"
#include "engine/log/log.h"

namespace veyra::dns {

std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, ResolverPtr resolver) {
  std::vector<ClientPtr> out;
  for (const auto& s : servers) {
    if (s.Net == "dhcp") {
      out.push_back(std::make_shared<dhcpClient>(s.Addr));
    } else if (s.Net == "https") {
      out.push_back(
          newDoHClient(s.Addr, resolver, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName));
    } else if (s.Net == "quic") {
      out.push_back(newDoQ(resolver, s.Addr, s.ProxyAdapter, s.ProxyName));
    } else if (s.Net == "rcode") {
      auto rc = newRCodeClient(s.Addr);
      if (!rc) {  // the configuration parser refuses such words first
        log::Warnln("[DNS] %s", rc.error().Message());
        continue;
      }
      out.push_back(std::make_shared<rcodeClient>(rc->first, rc->second));
    } else if (s.Net == "system") {
      out.push_back(std::make_shared<systemClient>());
    } else {
      // Any other `Net` value ends here and is handed to the client unchanged. The dial options
      // stay empty unless the entry names an interface.
      std::string host, port;
      if (auto hp = netip::SplitHostPort(s.Addr)) std::tie(host, port) = *hp;
      constant::DialOptions opts;
      if (!s.Interface.empty()) opts.push_back(component::dialer::WithInterface(s.Interface));
      auto d = NewDNSDialer(resolver, s.ProxyAdapter, s.ProxyName, std::move(opts));
      out.push_back(std::make_shared<client>(s.Net, host, port, std::move(d)));
    }
  }
  return out;
}

}  // namespace veyra::dns
