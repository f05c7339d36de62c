// Any bytes as a query to the DNS server: decoding, the handler chain over a hosts table, a
// fake-IP pool and a resolver whose only upstream answers at once, and the reply, which must
// decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/common/runtime/sync.h"
#include "engine/component/fakeip/pool.h"
#include "engine/component/resolver/host.h"
#include "engine/dns/server.h"

namespace {

using namespace veyra;

std::shared_ptr<dns::ServeState> MakeState(dns::DNSMode mode) {
  auto hosts = std::make_shared<component::resolver::Hosts>();
  (void)hosts->Trie().Insert("h.example",
                             *component::resolver::NewHostValueByIPs({"10.0.0.1", "fd00::1"}));
  (void)hosts->Trie().Insert("+.c.example",
                             *component::resolver::NewHostValueByDomain("d.example"));
  (void)hosts->Trie().Insert("d.example", *component::resolver::NewHostValueByDomain("e.example"));
  dns::Config cfg;
  dns::NameServer ns;
  ns.Net = "rcode";
  ns.Addr = "success";
  cfg.Main = {ns};
  cfg.Hosts = hosts;
  cfg.IPv6 = true;
  cfg.EnhancedMode = mode;
  if (mode == dns::DNSMode::FakeIP) {
    component::fakeip::PoolOptions o;
    o.Prefix = *netip::Prefix::Parse("198.18.0.0/29");  // small: the ring wraps often
    o.MemorySize = 16;
    cfg.Pool = std::shared_ptr<component::fakeip::Pool>(
        std::move(*component::fakeip::Pool::New(std::move(o))));
  }
  auto state = std::make_shared<dns::ServeState>();
  state->Handler.store(std::make_shared<const dns::handler>(
      dns::NewHandler(dns::NewResolver(cfg).Resolver, dns::NewEnhancer(cfg))));
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fake = new std::shared_ptr<dns::ServeState>(MakeState(dns::DNSMode::FakeIP));
  static auto* redir = new std::shared_ptr<dns::ServeState>(MakeState(dns::DNSMode::Mapping));
  auto& state = size % 2 ? *fake : *redir;
  auto reply = runtime::RunSync(dns::ServeDNS(state, std::vector<std::uint8_t>(data, data + size)));
  if (reply && !dnsmsg::Msg::Unpack(*reply)) std::abort();
  return 0;
}
