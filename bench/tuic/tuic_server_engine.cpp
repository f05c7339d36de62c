// The server side of bench/tuic/tuic_bench.sh: the TUIC listener (a token and a user, a fresh
// self-signed certificate) with a routing core that dials every destination directly and echoes
// every datagram to its sender:
//   veyra_bench_tuic_server_engine PORT TOKEN UUID PASSWORD [CONGESTION]
// Listens on UDP 127.0.0.1:PORT (or HOST:PORT), prints the address on its first line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/direct_tunnel.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/listener/tuic/tuic.h"

namespace {

using namespace veyra;

class EchoTunnel final : public bench::DirectTunnel {
 public:
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    runtime::Spawn(runtime::CurrentExecutor(), Echo(std::move(p), std::move(m)), "udp echo");
  }

 private:
  static constant::Task<void> Echo(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    const auto from = constant::MakeUDPAddr(netip::AddrPort(m->DstIP, m->DstPort));
    (void)co_await p->WriteBack(p->Data(), from);
    p->Drop();
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace veyra;
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s PORT TOKEN UUID PASSWORD [CONGESTION]\n", argv[0]);
    return 2;
  }
  EchoTunnel tunnel;
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  listener::config::TuicServer r;
  r.Enable = true;
  const std::string port = argv[1];
  r.Listen = port.find(':') == std::string::npos ? "127.0.0.1:" + port : port;
  r.Token = {argv[2]};
  r.Users = {{argv[3], argv[4]}};
  r.CongestionController = argc == 6 ? argv[5] : "bbr";
  r.MaxIdleTime = 15000;
  r.AuthenticationTimeout = 1000;
  auto l = listener::tuic::New(r, &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", r.Listen.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
