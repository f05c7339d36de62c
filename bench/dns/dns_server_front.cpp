// veyra_dnsserver_front <fakeip|hosts|cache> <port> [upstream host:port]: the engine's DNS
// server on 127.0.0.1:<port>, answering n1.example.com ... n1000.example.com from the fake-IP
// pool (198.18.0.0/16), from a hosts table, or through the resolver's cache over one UDP
// upstream, until killed. Driven by dns_server_bench.sh.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/runtime/runtime.h"
#include "engine/component/fakeip/pool.h"
#include "engine/component/resolver/host.h"
#include "engine/dns/server.h"
#include "engine/log/log.h"

using namespace veyra;

int main(int argc, char** argv) {
  std::string mode = argc >= 3 ? argv[1] : "";
  if (!((argc == 3 && (mode == "fakeip" || mode == "hosts")) || (argc == 4 && mode == "cache"))) {
    std::fprintf(stderr, "usage: %s <fakeip|hosts|cache> <port> [upstream host:port]\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::LogLevel::Warning);
  dns::Config cfg;
  if (mode == "cache") {
    dns::NameServer ns;
    ns.Addr = argv[3];
    cfg.Main = {ns};
  } else if (mode == "fakeip") {
    cfg.EnhancedMode = dns::DNSMode::FakeIP;
    component::fakeip::PoolOptions o;
    o.Prefix = *netip::Prefix::Parse("198.18.0.0/16");
    o.MemorySize = 65536;
    cfg.Pool = std::shared_ptr<component::fakeip::Pool>(
        std::move(*component::fakeip::Pool::New(std::move(o))));
  } else {
    auto hosts = std::make_shared<component::resolver::Hosts>();
    for (int i = 1; i <= 1000; ++i) {
      std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      (void)hosts->Trie().Insert("n" + std::to_string(i) + ".example.com",
                                 *component::resolver::NewHostValueByIPs({ip}));
    }
    cfg.Hosts = hosts;
  }
  dns::ReCreateServer(std::string("127.0.0.1:") + argv[2], dns::NewResolver(cfg).Resolver,
                      dns::NewEnhancer(cfg));
  if (dns::ServerAddress().empty()) return 1;
  std::printf("threads %d\n", runtime::Runtime::Default().Threads());
  std::fflush(stdout);
  for (;;) pause();  // until killed
}
