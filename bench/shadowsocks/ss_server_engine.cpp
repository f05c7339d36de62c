// The engine's Shadowsocks server with a routing core that dials every destination directly:
//   veyra_bench_ss_server_engine PORT CIPHER PASSWORD
// Listens on 127.0.0.1:PORT (TCP and UDP), prints the address on its first line, then serves
// until killed. The server side of bench/shadowsocks/ss_server_bench.sh.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "bench/support/direct_tunnel.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/shadowsocks/shadowsocks.h"

using namespace veyra;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT CIPHER PASSWORD\n", argv[0]);
    return 2;
  }
  listener::config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = std::string("127.0.0.1:") + argv[1];
  r.Cipher = argv[2];
  r.Password = argv[3];
  r.Udp = true;
  bench::DirectTunnel tunnel;
  auto l = listener::shadowsocks::New(r, &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", r.Listen.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
