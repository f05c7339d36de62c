// The engine's VLESS or Trojan server over TLS, or its VLESS server behind REALITY, with a
// routing core that dials every destination directly:
//   veyra_bench_servers_engine vless|trojan PORT UUID-OR-PASSWORD CERT KEY [FLOW]
//   veyra_bench_servers_engine vless-reality PORT UUID DEST PRIVATE-KEY [FLOW]
// REALITY takes the server name "localhost" and the short id 0123456789abcdef; FLOW is the VLESS
// user's flow ("xtls-rprx-vision"). Listens on 127.0.0.1:PORT (or HOST:PORT), prints the address on its first
// line, then serves until killed. The server side of bench/servers/servers_peer_bench.sh and
// bench/outbound/vision_bench.sh.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/direct_tunnel.h"
#include "engine/listener/trojan/trojan.h"
#include "engine/listener/vless/vless.h"

int main(int argc, char** argv) {
  using namespace veyra;
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: %s vless|trojan|vless-reality PORT UUID-OR-PASSWORD CERT|DEST "
                 "KEY [FLOW]\n",
                 argv[0]);
    return 2;
  }
  const std::string flow = argc == 7 ? argv[6] : "";
  const std::string kind = argv[1], listen = std::string(argv[2]).find(':') == std::string::npos
                                                  ? std::string("127.0.0.1:") + argv[2]
                                                  : std::string(argv[2]);
  bench::DirectTunnel tunnel;
  Result<std::unique_ptr<constant::MultiAddrListener>> l = Unexpected(Error::New("unknown kind"));
  if (kind == "vless" || kind == "vless-reality") {
    listener::config::VlessServer r;
    r.Enable = true;
    r.Listen = listen;
    r.Users = {{"bench", argv[3], flow}};
    if (kind == "vless") {
      r.Certificate = argv[4];
      r.PrivateKey = argv[5];
    } else {
      r.RealityConfig.Dest = argv[4];
      r.RealityConfig.PrivateKey = argv[5];
      r.RealityConfig.ServerNames = {"localhost"};
      r.RealityConfig.ShortID = {"0123456789abcdef"};
    }
    l = listener::vless::New(r, &tunnel, {});
  } else if (kind == "trojan") {
    listener::config::TrojanServer r;
    r.Enable = true;
    r.Listen = listen;
    r.Users = {{"bench", argv[3]}};
    r.Certificate = argv[4];
    r.PrivateKey = argv[5];
    l = listener::trojan::New(r, &tunnel, {});
  }
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", listen.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
