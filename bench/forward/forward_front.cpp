// Port forwards as the engine runs them: the listener manager's PatchTunnel, the routing core in
// direct mode and the DIRECT outbound.
//   veyra_forward_front NETWORKS LISTEN TARGET     e.g. tcp,udp 127.0.0.1:7000 127.0.0.1:53
// Prints one line per forward started, then serves until killed.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/listener/manager/manager.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

int main(int argc, char** argv) {
  using namespace veyra;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NETWORKS LISTEN TARGET\n", argv[0]);
    return 2;
  }
  log::SetOutput([](std::string_view l) {
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
  });
  tunnel::SetMode(tunnel::TunnelMode::Direct);
  std::shared_ptr<constant::ProxyAdapter> direct = adapter::outbound::NewDirect();
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(direct)}}, {});
  tunnel::OnRunning();
  listener::config::Tunnel t;
  for (std::string n = argv[1]; !n.empty();) {
    auto c = n.find(',');
    t.Network.push_back(n.substr(0, c));
    n = c == std::string::npos ? "" : n.substr(c + 1);
  }
  t.Address = argv[2];
  t.Target = argv[3];
  listener::PatchTunnel({t}, tunnel::DefaultTunnel().get());
  for (;;) pause();
}
