// A mixed port on 127.0.0.1 whose connections all go through one "ss" outbound:
//   veyra_bench_ss_engine SERVER_PORT CIPHER PASSWORD [PLUGIN PLUGIN_OPTS_JSON]
// Prints the mixed port on its first line, then serves until killed.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/mixed/mixed.h"

namespace {

using namespace veyra;

// Carries TCP connections from a local proxy port to a Shadowsocks server on 127.0.0.1. main
// builds the outbound, then gives the listener a plain pointer to an SsTunnel, and for each
// connection HandleTCPConn spawns a Serve that dials through the outbound and relays. Serve holds
// its own shared_ptr to the outbound and doesn't touch the tunnel object. UDP packets are dropped,
// and asking for the NAT table aborts the process.
class SsTunnel : public constant::Tunnel {
 public:
  explicit SsTunnel(std::shared_ptr<adapter::outbound::ShadowSocks> ss) : ss_(std::move(ss)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    // Fetched first because c is moved into Serve in the next statement.
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(ss_, std::move(c), std::move(m)), "ss relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static constant::Task<void> Serve(std::shared_ptr<adapter::outbound::ShadowSocks> ss,
                                    constant::StreamPtr c, constant::MetadataPtr m) {
    auto out = co_await ss->DialContext(context::Context::Background(), m, {});
    if (!out) {
      std::fprintf(stderr, "dial: %s\n", out.error().Message().c_str());
      // A failed dial costs only this client its connection; there is no retry.
      co_return c->Close();
    }
    co_await net::Relay(*c, **out);
  }
  std::shared_ptr<adapter::outbound::ShadowSocks> ss_;
};

}  // namespace

int main(int argc, char** argv) {
  // A plugin needs its options too, so four arguments are refused.
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s SERVER_PORT CIPHER PASSWORD [PLUGIN PLUGIN_OPTS_JSON]\n",
                 argv[0]);
    return 2;
  }
  adapter::outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[1]);
  o.Cipher = argv[2];
  o.Password = argv[3];
  if (argc == 6) {
    o.Plugin = argv[4];
    o.PluginOpts = nlohmann::ordered_json::parse(argv[5]);
  }
  auto ss = adapter::outbound::NewShadowSocks(o);
  if (!ss) {
    std::fprintf(stderr, "%s\n", ss.error().Message().c_str());
    return 1;
  }
  // Loopback clients only reach this port, so every source may connect.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  SsTunnel tunnel(*ss);
  // Port 0 lets the system choose, so the address printed below is read back from the listener.
  auto l = listener::mixed::New("127.0.0.1:0", &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  // pause() returns after a handled signal, hence the loop. Leaving main would destroy the
  // listener and the tunnel it points to.
  for (;;) pause();
}
