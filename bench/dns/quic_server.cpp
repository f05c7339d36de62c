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

#include "engine/dns/test_doq_server.h"

namespace asio = boost::asio;
using namespace veyra;
using dnsmsg::Msg;

namespace {

std::uint16_t resolverPort = 0;

asio::awaitable<std::optional<Msg>> Relay(Msg q) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  auto wire = q.Pack();
  if (!wire) co_return std::nullopt;
  co_await s.async_send_to(asio::buffer(*wire),
                           {asio::ip::make_address("127.0.0.1"), resolverPort}, tok);
  std::vector<std::uint8_t> buf(65535);
  asio::steady_timer t(ex, std::chrono::seconds(2));
  auto got = co_await (s.async_receive(asio::buffer(buf), tok) || t.async_wait(tok));
  if (got.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(got);
  if (ec) co_return std::nullopt;
  auto a = Msg::Unpack(std::span(buf.data(), n));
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
