// The engine's VMess server with a routing core that dials every destination directly:
//   veyra_bench_vmess_server_engine PORT UUID
// Listens on 127.0.0.1:PORT (TCP, AEAD headers), prints the address on its first line, then
// serves until killed. The server side of bench/vmess/vmess_peer_bench.sh.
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
#include "engine/listener/vmess/vmess.h"

using namespace veyra;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT UUID\n", argv[0]);
    return 2;
  }
  listener::config::VmessServer r;
  r.Enable = true;
  r.Listen = std::string("127.0.0.1:") + argv[1];
  r.Users = {{"bench", argv[2], 0}};
  bench::DirectTunnel tunnel;
  auto l = listener::vmess::New(r, &tunnel, {});
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", r.Listen.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
