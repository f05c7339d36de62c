#include <malloc.h>
#include <signal.h>

#include <mutex>

#include "engine/bridge/bridge.h"
#include "engine/component/dhcp/dhcp.h"
#include "engine/component/process/process.h"
#include "engine/config/dns.h"
#include "engine/constant/path.h"
#include "engine/dns/system.h"
#include "engine/tunnel/dns_dialer.h"
#include "engine/tunnel/statistic/manager.h"

namespace veyra::bridge {

void InstallEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    // A profile's parse grows the heap by tens of MiB in small steps; a larger step saves most
    // of the calls that grow it (untouched pages cost no memory).
    ::mallopt(M_TOP_PAD, 16 << 20);
    constant::InitPath();
    InstallHooks();
    dns::InstallSystemResolver();
    tunnel::RegisterDNSDialer();
    config::InstallNameServerParser();
    component::process::Install();
    component::dhcp::Install();
    tunnel::statistic::DefaultManager().StartTicker();
  });
}

}  // namespace veyra::bridge
