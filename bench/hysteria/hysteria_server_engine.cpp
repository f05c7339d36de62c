// The server side of bench/hysteria/hysteria_bench.sh: the Hysteria fixture server on the
// engine's QUIC, relaying every TCP request to its host and sending with the fixed-rate
// controller, as a Hysteria server does:
//   veyra_bench_hysteria_server_engine IP PORTS GRANT SEND_BPS [XPLUS_KEY]
// Listens on PORTS UDP ports of IP (more than one: a port-hopping server), grants the client
// GRANT bytes per second and sends at SEND_BPS. Prints "IP:PORT" of the first port, then the
// port list, then serves until killed.
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <string>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria/core/test_quic_server.h"
#include "engine/transport/hysteria/udp/obfs_udp_conn.h"

namespace hy = veyra::transport::hysteria;
namespace asio = boost::asio;
using veyra::constant::Task;

namespace {

Task<void> RelayTo(std::shared_ptr<veyra::constant::Stream> s, std::string host,
                   std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return s->Close();
  asio::ip::tcp::socket sock(asio::make_strand(veyra::runtime::DefaultExecutor()));
  auto [cec] = co_await sock.async_connect({addr, port}, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return s->Close();
  veyra::net::TcpConn out(std::move(sock));
  co_await veyra::net::Relay(*s, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s IP PORTS GRANT SEND_BPS [XPLUS_KEY]\n", argv[0]);
    return 2;
  }
  if (!veyra::quic::testing::TestCert().cred) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  const std::string ip = argv[1];
  const int ports = std::stoi(argv[2]);
  const std::int64_t sendBps = std::stoll(argv[4]);
  hy::testing::FixtureOptions o;
  o.recvBPS = std::stoull(argv[3]);
  o.sendBPS = static_cast<std::uint64_t>(sendBps);
  auto srv = std::make_shared<hy::testing::FixtureServer>(o);
  srv->tcpHandler = RelayTo;
  srv->sessionCongestion = [sendBps] { return hy::congestion::NewBrutalSender(sendBps); };
  veyra::constant::PacketConnPtr pc;
  std::string list;
  if (ports > 1) {
    auto m = std::make_unique<hy::testing::MultiPortConn>(ports, ip);
    list = m->Ports();
    pc = std::move(m);
  } else {
    pc = hy::udp::testing::SocketOn(ip);
    list = std::to_string(hy::udp::testing::PortOf(*pc).port());
  }
  const std::string first = list.substr(0, list.find(','));
  if (argc == 6) {
    auto key = std::string(argv[5]);
    pc = std::make_unique<hy::udp::ObfsUDPConn>(
        std::move(pc), std::make_shared<hy::obfs::XPlusObfuscator>(hy::testing::B(key)));
  }
  auto ep = hy::testing::StartServer(srv, std::move(pc));
  std::printf("%s:%s\n%s\n", ip.c_str(), first.c_str(), list.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
