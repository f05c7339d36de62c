// The server side of bench/anytls/anytls_bench.sh, with a routing core that dials every
// destination directly and a fresh self-signed certificate:
//   veyra_bench_anytls_server_engine anytls PORT PASSWORD   the AnyTLS listener
//   veyra_bench_anytls_server_engine https PORT             a mixed port behind TLS
// Listens on 127.0.0.1:PORT, prints the address on its first line, then serves until killed.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/cert.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "bench/support/direct_tunnel.h"
#include "engine/common/runtime/runtime.h"
#include "engine/listener/anytls/anytls.h"
#include "engine/listener/mixed/mixed.h"

using namespace veyra;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "anytls" && argc == 4) || (mode == "https" && argc == 3))) {
    std::fprintf(stderr, "usage: %s anytls PORT PASSWORD | https PORT\n", argv[0]);
    return 2;
  }
  const std::string listen = std::string("127.0.0.1:") + argv[2];
  auto pair = net::ParseCert("", "");
  if (!pair) return 1;
  bench::DirectTunnel tunnel;
  adapter::inbound::SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  std::unique_ptr<constant::MultiAddrListener> server;
  std::unique_ptr<listener::mixed::Listener> mixed;
  if (mode == "anytls") {
    listener::config::AnyTLSServer r;
    r.Enable = true;
    r.Listen = listen;
    r.Users = {{"bench", argv[3]}};
    r.Certificate = pair->CertificatePEM;
    r.PrivateKey = pair->PrivateKeyPEM;
    auto l = listener::anytls::New(r, &tunnel, {});
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().Message().c_str());
      return 1;
    }
    server = std::move(*l);
  } else {
    listener::auth::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = listen;
    cfg.Certificate = pair->CertificatePEM;
    cfg.PrivateKey = pair->PrivateKeyPEM;
    auto l = listener::mixed::NewWithConfig(cfg, &tunnel, {});
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().Message().c_str());
      return 1;
    }
    mixed = std::move(*l);
  }
  std::printf("%s\n", listen.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
