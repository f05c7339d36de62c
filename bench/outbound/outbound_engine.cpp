// A mixed port on 127.0.0.1 whose every connection goes through one outbound, given as the JSON
// form of a proxy-list entry:
//   veyra_bench_outbound_engine '{"name":"v","type":"vless","server":"127.0.0.1",...}'
// Prints the mixed port's address on its first line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/parser.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/mixed/mixed.h"

namespace {

using namespace veyra;

class OneOutbound : public constant::Tunnel {
 public:
  explicit OneOutbound(constant::ProxyPtr out) : out_(std::move(out)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(out_, std::move(c), std::move(m)), "bench relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static constant::Task<void> Serve(constant::ProxyPtr out, constant::StreamPtr c,
                                    constant::MetadataPtr m) {
    auto o = co_await out->DialContext(context::Context::Background(), m, {});
    if (!o) {
      std::fprintf(stderr, "dial: %s\n", o.error().Message().c_str());
      co_return c->Close();
    }
    co_await net::Relay(*c, **o);
  }
  constant::ProxyPtr out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROXY_JSON\n", argv[0]);
    return 2;
  }
  auto mapping = nlohmann::ordered_json::parse(argv[1], nullptr, false);
  if (mapping.is_discarded()) return std::fprintf(stderr, "bad JSON\n"), 2;
  auto out = adapter::ParseProxy(mapping);
  if (!out) return std::fprintf(stderr, "%s\n", out.error().Message().c_str()), 1;
  // Loopback clients only reach this port, so every source may connect.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  OneOutbound tunnel(*out);
  auto l = listener::mixed::New("127.0.0.1:0", &tunnel, {});
  if (!l) return std::fprintf(stderr, "%s\n", l.error().Message().c_str()), 1;
  std::printf("%s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
