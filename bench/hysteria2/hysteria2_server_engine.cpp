// The server side of bench/hysteria2/hysteria2_bench.sh: the Hysteria2 listener with one user
// and a routing core that dials every destination directly:
//   veyra_bench_hysteria2_server_engine LISTEN PASSWORD CERT KEY [OBFS_PASSWORD|-] [UP|-]
// LISTEN is host:port (UDP). OBFS_PASSWORD turns Salamander on; UP ("100 Mbps") caps what the
// server sends, so a client asking more gets the fixed-rate controller at that rate. Prints the
// address on its first line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/direct_tunnel.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/listener/hysteria2/hysteria2.h"

int main(int argc, char** argv) {
  using namespace veyra;
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: %s LISTEN PASSWORD CERT KEY [OBFS_PASSWORD|-] [UP|-]\n",
                 argv[0]);
    return 2;
  }
  bench::DirectTunnel tunnel;
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  listener::config::Hysteria2Server r;
  r.Enable = true;
  r.Listen = argv[1];
  r.Users = {{"bench", argv[2]}};
  r.Certificate = argv[3];
  r.PrivateKey = argv[4];
  if (argc > 5 && std::string(argv[5]) != "-") {
    r.Obfs = "salamander";
    r.ObfsPassword = argv[5];
  }
  if (argc > 6 && std::string(argv[6]) != "-") r.Up = argv[6];
  auto l = listener::hysteria2::New(r, &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", r.Listen.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
