// The engine side of bench/tun/tun_bench.sh: every connection goes DIRECT through the engine's
// dialer, taken in by the TUN inbound or by a mixed port.
//   veyra_bench_tun_engine system|system-gso|gvisor|mixed|mixed-gso  (auto-route in this namespace)
//   veyra_bench_tun_engine mixed-port                                  (127.0.0.1, port printed)
// Prints one line when ready (the mixed port's address, or the TUN's), then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/tun/tun.h"

namespace {

using namespace veyra;

// Puts one real listener in front of a tunnel that applies no rules, so the cost measured is the
// inbound's and the relay's. main picks the listener from the mode word and passes it the address
// of a DirectTunnel; each accepted stream then reaches HandleTCPConn, which spawns Serve to dial
// and relay. The tunnel and the listeners are locals of main, which never returns once it is
// serving, so that address stays good.
class DirectTunnel : public constant::Tunnel {
 public:
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    // The executor is fetched first because c is moved in the same call below, where the order of
    // argument evaluation is not fixed.
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(std::move(c), std::move(m)), "direct relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static constant::Task<void> Serve(constant::StreamPtr c, constant::MetadataPtr m) {
    std::string to = m->DstIP.IsValid() ? netip::JoinHostPort(m->DstIP.String(), m->DstPort)
                                        : netip::JoinHostPort(m->Host, m->DstPort);
    // A destination without a valid IP is dialled by host name instead. If the dial fails, the
    // client only sees its stream closed.
    auto out = co_await component::dialer::DialContext(context::Context::Background(), "tcp", to);
    if (!out) co_return c->Close();
    co_await net::Relay(*c, **out);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODE\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  DirectTunnel tunnel;
  // Declared outside the branches so that the chosen listener outlives the if and keeps serving.
  std::unique_ptr<listener::mixed::Listener> mixed;
  std::unique_ptr<listener::tun::Listener> tun;
  if (mode == "mixed-port") {
    adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
    auto l = listener::mixed::New("127.0.0.1:0", &tunnel, {});
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().Message().c_str());
      return 1;
    }
    mixed = std::move(*l);
    std::printf("%s\n", mixed->Address().c_str());
  } else {
    listener::config::Tun t;
    t.Enable = true;
    t.AutoRoute = true;
    t.AutoDetectInterface = true;
    t.Inet4Address = {*netip::Prefix::Parse("198.18.0.1/30")};
    // The suffix is cut off before parsing: "system-gso" has 10 characters, so the first 6,
    // "system", name the stack and GSO is turned on.
    bool gso = mode.ends_with("-gso");
    std::string stack = gso ? mode.substr(0, mode.size() - 4) : mode;
    auto s = constant::ParseTUNStack(stack);
    if (!s) {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    t.Stack = *s;
    t.GSO = gso;
    auto l = listener::tun::Listener::New(t, &tunnel);
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().Message().c_str());
      return 1;
    }
    tun = std::move(*l);
    std::printf("%s\n", tun->Address().c_str());
  }
  // pause() below never lets main finish, so without this flush a piped ready line would stay in
  // the buffer.
  std::fflush(stdout);
  for (;;) pause();
}
