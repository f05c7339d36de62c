// A mixed port on 127.0.0.1 whose connections all go through one outbound to 127.0.0.1:PORT:
//   veyra_bench_anytls_engine anytls PORT PASSWORD   the "anytls" outbound
//   veyra_bench_anytls_engine http PORT              the "http" outbound over TLS
// Both skip the certificate check. Prints the mixed port's address on its first line, then
// serves until killed. The client side of bench/anytls/anytls_bench.sh.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/anytls.h"
#include "engine/adapter/outbound/http.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/mixed/mixed.h"

namespace {

using namespace veyra;
namespace ob = adapter::outbound;

class OneProxyTunnel : public constant::Tunnel {
 public:
  explicit OneProxyTunnel(std::shared_ptr<constant::ProxyAdapter> p) : p_(std::move(p)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(p_, std::move(c), std::move(m)), "bench relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static constant::Task<void> Serve(std::shared_ptr<constant::ProxyAdapter> p,
                                    constant::StreamPtr c, constant::MetadataPtr m) {
    auto out = co_await p->DialContext(context::Context::Background(), m, {});
    if (!out) {
      std::fprintf(stderr, "dial: %s\n", out.error().Message().c_str());
      co_return c->Close();
    }
    co_await net::Relay(*c, **out);
  }
  std::shared_ptr<constant::ProxyAdapter> p_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "anytls" && argc == 4) || (mode == "http" && argc == 3))) {
    std::fprintf(stderr, "usage: %s anytls PORT PASSWORD | http PORT\n", argv[0]);
    return 2;
  }
  std::shared_ptr<constant::ProxyAdapter> proxy;
  if (mode == "anytls") {
    ob::AnyTLSOption o;
    o.Name = "anytls";
    o.Server = "127.0.0.1";
    o.Port = std::atoi(argv[2]);
    o.Password = argv[3];
    o.SkipCertVerify = true;
    auto a = ob::NewAnyTLS(o);
    if (!a) return 1;
    proxy = *a;
  } else {
    ob::HttpOption o;
    o.Name = "http";
    o.Server = "127.0.0.1";
    o.Port = std::atoi(argv[2]);
    o.TLS = true;
    o.SkipCertVerify = true;
    auto h = ob::NewHttp(o);
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().Message().c_str());
      return 1;
    }
    proxy = *h;
  }
  // Loopback clients only reach this port, so every source may connect.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  OneProxyTunnel tunnel(proxy);
  auto l = listener::mixed::New("127.0.0.1:0", &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
