// A mixed port on 127.0.0.1 whose connections all go through one "vmess" outbound over TCP:
//   veyra_bench_vmess_engine SERVER_PORT UUID CIPHER
// Prints the mixed port on its first line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outbound/vmess.h"
#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/mixed/mixed.h"

namespace {

using namespace veyra;
namespace ob = adapter::outbound;

class VmessTunnel : public constant::Tunnel {
 public:
  explicit VmessTunnel(std::shared_ptr<ob::Vmess> v) : v_(std::move(v)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(v_, std::move(c), std::move(m)), "vmess relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static constant::Task<void> Serve(std::shared_ptr<ob::Vmess> v, constant::StreamPtr c,
                                    constant::MetadataPtr m) {
    auto out = co_await v->DialContext(context::Context::Background(), m, {});
    if (!out) {
      std::fprintf(stderr, "dial: %s\n", out.error().Message().c_str());
      co_return c->Close();
    }
    co_await net::Relay(*c, **out);
  }
  std::shared_ptr<ob::Vmess> v_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SERVER_PORT UUID CIPHER\n", argv[0]);
    return 2;
  }
  auto o = ob::VmessOptionPreset("");
  o.Name = "vmess";
  o.Server = "127.0.0.1";
  o.Port = std::atoi(argv[1]);
  o.UUID = argv[2];
  o.Cipher = argv[3];
  auto v = ob::NewVmess(o);
  if (!v) {
    std::fprintf(stderr, "%s\n", v.error().Message().c_str());
    return 1;
  }
  // Loopback clients only reach this port, so every source may connect.
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  VmessTunnel tunnel(*v);
  auto l = listener::mixed::New("127.0.0.1:0", &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*l)->Address().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
