// veyra_bench_quic_server <doq|h3> <resolver port> <certificate file>: the in-test DNS-over-QUIC
// or DNS-over-HTTPS/3 server on the engine's transport, relaying every query over UDP to the
// resolver on 127.0.0.1; writes its certificate to the file and prints its port.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include "engine/dns/test_doq_server.h"

namespace asio = boost::asio;
using namespace veyra;
using dnsmsg::Msg;

namespace {

std::uint16_t resolverPort = 0;
// A socket connected to the resolver and the buffer its answers land in.
struct RelaySocket {
  asio::ip::udp::socket s;
  std::unique_ptr<std::uint8_t[]> buf = std::make_unique_for_overwrite<std::uint8_t[]>(65535);
};
// Relay sockets kept for the next query with their buffers: a socket per query, or a zeroed
// 64 KiB buffer per query, cost the server more than the rest of its work. Touched only on the
// server's one thread.
std::vector<std::unique_ptr<RelaySocket>> idle;

asio::awaitable<std::optional<Msg>> Relay(Msg q) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<RelaySocket> r;
  if (!idle.empty()) {
    r = std::move(idle.back());
    idle.pop_back();
  } else {
    const asio::ip::udp::endpoint any(asio::ip::udp::v4(), 0);
    r = std::make_unique<RelaySocket>(asio::ip::udp::socket(ex, any));
    r->s.connect({asio::ip::make_address("127.0.0.1"), resolverPort});
  }
  auto wire = q.Pack();
  if (!wire) co_return std::nullopt;
  co_await r->s.async_send(asio::buffer(*wire), tok);
  asio::steady_timer t(ex, std::chrono::seconds(2));
  auto got = co_await (r->s.async_receive(asio::buffer(r->buf.get(), 65535), tok) ||
                       t.async_wait(tok));
  // A socket whose answer did not come is dropped: it would hand the late one to another query.
  if (got.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(got);
  if (ec) co_return std::nullopt;
  auto a = Msg::Unpack(std::span(r->buf.get(), n));
  idle.push_back(std::move(r));
  if (!a) co_return std::nullopt;
  co_return std::move(*a);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <doq|h3> <resolver port> <certificate file>\n", argv[0]);
    return 2;
  }
  resolverPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const std::string kind = argv[1];
  std::unique_ptr<dns::testing::DoQServer> doq;
  std::unique_ptr<dns::testing::DoH3Server> h3;
  std::string pem;
  std::uint16_t port = 0;
  if (kind == "doq") {
    doq = std::make_unique<dns::testing::DoQServer>(
        nullptr, dns::testing::DoQServer::Options{.async = Relay, .record = false});
    if (!doq->Ok()) return 1;
    pem = doq->CertPem();
    port = doq->Port();
  } else {
    h3 = std::make_unique<dns::testing::DoH3Server>(
        nullptr, dns::testing::DoH3Server::Options{.async = Relay, .record = false});
    if (!h3->Ok()) return 1;
    pem = h3->CertPem();
    port = h3->Port();
  }
  std::ofstream(argv[3]) << pem;
  std::printf("%u\n", port);
  std::fflush(stdout);
  std::promise<void>().get_future().wait();  // runs until killed
}
