// A mixed port on 127.0.0.1 whose connections all go through one WireGuard outbound:
//   veyra_bench_wg_engine OPTIONS_JSON
// OPTIONS_JSON is the proxy's mapping as a profile writes it. Prints the mixed port on its first
// line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/wireguard.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/structure/structure.h"
#include "engine/listener/mixed/mixed.h"

namespace {

using namespace veyra;
using WireGuardPtr = std::shared_ptr<adapter::outbound::WireGuard>;

class WgTunnel : public constant::Tunnel {
 public:
  explicit WgTunnel(WireGuardPtr wg) : wg_(std::move(wg)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(wg_, std::move(c), std::move(m)), "wg relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static constant::Task<void> Serve(WireGuardPtr wg, constant::StreamPtr c,
                                    constant::MetadataPtr m) {
    auto out = co_await wg->DialContext(context::Context::Background(), m, {});
    if (!out) {
      std::fprintf(stderr, "dial: %s\n", out.error().Message().c_str());
      co_return c->Close();
    }
    co_await net::Relay(*c, **out);
  }
  WireGuardPtr wg_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OPTIONS_JSON\n", argv[0]);
    return 2;
  }
  const auto j = nlohmann::ordered_json::parse(argv[1], nullptr, false);
  structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::UnderscoreToDash});
  adapter::outbound::WireGuardOption opt;
  if (auto r = d.Decode(j, opt); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  auto wg = adapter::outbound::NewWireGuard(opt);
  if (!wg) {
    std::fprintf(stderr, "%s\n", wg.error().Message().c_str());
    return 1;
  }
  // Loopback clients only reach this port, so every source may connect.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  WgTunnel tunnel(*wg);
  auto l = listener::mixed::New("127.0.0.1:0", &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
