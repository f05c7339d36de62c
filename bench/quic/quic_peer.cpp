// The engine's side of quic_bench.sh, over loopback UDP.
//   veyra_quic_bench_peer server PORT CERT KEY      answers GET /N with N bytes (64 KiB writes)
//   veyra_quic_bench_peer client PORT PATH [N]      GETs https://localhost:PORT/PATH, drops it;
//                                                    N times, each on a new connection
// The client prints "bytes SECONDS" (all downloads, handshakes included).
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/common/net/http3/client.h"
#include "engine/common/net/http3/server.h"
#include "engine/common/net/udp_conn.h"
#include "engine/component/quictls/tls.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"

namespace veyra {
namespace {

namespace asio = boost::asio;
namespace h3 = net::http3;
namespace tls = component::tls;
using constant::Task;
using udp = asio::ip::udp;

// Moves a chosen number of bytes over HTTP/3 on loopback, as either end of the transfer. On the
// serving side control fans out: Server accepts sessions and spawns a Connection for each, which
// in turn spawns an Answer for each request stream. On the fetching side nothing overlaps: Client
// awaits one Fetch after another, and each opens its own socket, session and request. Both sides
// get their socket from Bound, where port 0 lets the system pick a free one and a port already in
// use throws. main runs the chosen coroutine to its end and returns its result as the exit code.
Task<constant::PacketConnPtr> Bound(std::uint16_t port) {
  udp::socket s(co_await asio::this_coro::executor,
                udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  s.set_option(asio::socket_base::send_buffer_size(8 << 20));
  co_return std::make_unique<net::UdpConn>(std::move(s));
}

// Reads the path after its first character as a decimal number: "/65537" leads to one write of
// 65536 bytes and one of 1. A plain "/" leaves n at 0, which gives a 200 with content-length 0 and
// no body.
Task<void> Answer(std::shared_ptr<h3::ServerStream> st) {
  std::uint64_t n = 0;
  for (char ch : st->Request().Path.substr(1)) {
    if (ch < '0' || ch > '9') {
      (void)co_await st->Respond(404, std::vector<h3::HeaderField>{}, false);
      st->Detach();
      co_return;
    }
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  std::vector<h3::HeaderField> head;
  head.push_back({"content-length", std::to_string(n)});
  if (!(co_await st->Respond(200, std::move(head), true))) co_return;
  std::vector<std::byte> buf(64 * 1024, std::byte{'x'});
  while (n > 0) {
    // The minimum is taken in 64 bits and narrowed afterwards, so a large n can't be cut before it
    // is compared. The result is at most the buffer size.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    if (!(co_await st->Write(std::span(buf).first(k)))) co_return;
    n -= k;
  }
  (void)co_await st->CloseWrite();
  st->Detach();
}

// Answers are spawned, not awaited, so a long download doesn't hold up the next Accept on the same
// session. A failed setup or Accept ends only this connection; Server keeps accepting others.
Task<void> Connection(std::shared_ptr<quic::Session> s) {
  auto c = co_await h3::ServerConn::New(s);
  if (!c) co_return;
  for (;;) {
    auto st = co_await (*c)->Accept();
    if (!st) co_return;
    runtime::Spawn(s->GetExecutor(), Answer(*st), "bench answer");
  }
}

Task<int> Server(std::uint16_t port, std::string cert, std::string key) {
  auto cred = tls::Credential::FromFiles(cert, key);
  if (!cred) {
    std::fprintf(stderr, "server: %s\n", cred.error().Message().c_str());
    co_return 1;
  }
  tls::ServerConfig sc;
  sc.credentials = {*cred};
  sc.alpn = {"h3"};
  quic::ConnectionConfig cfg;
  cfg.isClient = false;
  cfg.disablePathMtuDiscovery = true;  // 1280-byte datagrams, as the ngtcp2 side sends
  auto ep = quic::Listen(co_await Bound(port), cfg, component::quictls::ServerTls(sc));
  // Printed only once the socket is bound and listening, so a script can wait for this line before
  // it starts a client. The flush is needed because stdout to a pipe is buffered and the loop
  // below doesn't end by itself.
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  for (;;) {
    auto s = co_await ep->Accept();
    if (!s) co_return 0;
    runtime::Spawn(ep->GetExecutor(), Connection(*s), "bench connection");
  }
}

// One connection: the handshake, one GET read to its end, the close. Bytes read, or -1.
Task<std::int64_t> Fetch(std::uint16_t port, std::string path);

// Any failed download ends the run with exit code 1 and no result line, so a printed line covers
// all count downloads.
Task<int> Client(std::uint16_t port, std::string path, int count) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    const std::int64_t n = co_await Fetch(port, path);
    if (n < 0) co_return 1;
    total += static_cast<std::uint64_t>(n);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(total), secs);
  co_return 0;
}

Task<std::int64_t> Fetch(std::uint16_t port, std::string path) {
  component::quictls::ClientTlsConfig tc;
  tc.alpn = {"h3"};
  tc.verify.serverName = "localhost";
  tc.verify.insecureSkipVerify = true;
  const auto to =
      constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
  quic::ConnectionConfig cfg;
  cfg.disablePathMtuDiscovery = true;
  auto s = co_await quic::Dial(co_await Bound(0), to, cfg, component::quictls::ClientTls(tc));
  if (!s) {
    std::fprintf(stderr, "client: %s\n", s.error().Message().c_str());
    co_return -1;
  }
  auto c = co_await h3::ClientConn::New(*s);
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().Message().c_str());
    co_return -1;
  }
  // The path argument comes without its slash: "1000" becomes "/1000". With a slash of its own it
  // would become "//1000", which Answer refuses because '/' is not a digit.
  h3::Request rq{"GET", "https", "localhost:" + std::to_string(port), "/" + path, {}};
  auto g = co_await (*c)->RoundTrip(rq);
  if (!g) {
    std::fprintf(stderr, "client: %s\n", g.error().Message().c_str());
    co_return -1;
  }
  std::uint64_t total = 0;
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = co_await (*g)->Read(buf);
    if (!n) {
      // The end of the body also arrives as an error from Read. Only that one leads to the byte
      // count; any other is printed and gives -1.
      if (!n.error().Is(ErrEOF())) {
        std::fprintf(stderr, "client: %s\n", n.error().Message().c_str());
        co_return -1;
      }
      break;
    }
    total += *n;
  }
  // The close is given at most a one-second deadline and falls inside the time Client measures.
  co_await (*c)->Shutdown(constant::DeadlineClock::now() + std::chrono::seconds(1));
  co_return static_cast<std::int64_t>(total);
}

}  // namespace
}  // namespace veyra

int main(int argc, char** argv) {
  using namespace veyra;
  const std::string mode = argc > 1 ? argv[1] : "";
  // Socket, endpoint and streams on one connection context, as the engine runs a connection:
  // on the shared context every hop would wake another thread.
  const auto ex = runtime::ConnectionExecutor();
  if (mode == "server" && argc == 5)
    return runtime::RunSync(
        Server(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4]), ex);
  if (mode == "client" && (argc == 4 || argc == 5))
    return runtime::RunSync(Client(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3],
                                   argc == 5 ? std::stoi(argv[4]) : 1),
                            ex);
  std::fprintf(stderr, "usage: %s server PORT CERT KEY | client PORT PATH [N]\n", argv[0]);
  return 2;
}
