// The engine's VLESS or Trojan server over TLS with a routing core that dials every destination
// directly:
//   veyra_bench_servers_engine vless|trojan PORT UUID-OR-PASSWORD CERT KEY
// Listens on 127.0.0.1:PORT, prints the address on its first line, then serves until killed.
// The server side of bench/servers/servers_peer_bench.sh.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/support/direct_tunnel.h"
#include "engine/listener/trojan/trojan.h"
#include "engine/listener/vless/vless.h"

int main(int argc, char** argv) {
  using namespace veyra;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s vless|trojan PORT UUID-OR-PASSWORD CERT KEY\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1], listen = std::string("127.0.0.1:") + argv[2];
  bench::DirectTunnel tunnel;
  Result<std::unique_ptr<constant::MultiAddrListener>> l = Unexpected(Error::New("unknown kind"));
  if (kind == "vless") {
    listener::config::VlessServer r;
    r.Enable = true;
    r.Listen = listen;
    r.Users = {{"bench", argv[3], ""}};
    r.Certificate = argv[4];
    r.PrivateKey = argv[5];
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
