// veyra_bench_dns_front <listen port> <upstream host:port>: answers UDP queries on 127.0.0.1
// through a resolver whose only upstream is the given UDP server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "engine/common/runtime/runtime.h"
#include "engine/dns/resolver.h"
#include "engine/log/log.h"

namespace asio = boost::asio;
using namespace veyra;

// Runs detached, one per query, so it takes the datagram and sender by value and shares ownership
// of the socket.
asio::awaitable<void> Answer(std::shared_ptr<asio::ip::udp::socket> s, dns::ResolverPtr r,
                             std::vector<std::uint8_t> wire, asio::ip::udp::endpoint from) {
  auto q = dnsmsg::Msg::Unpack(wire);
  if (!q) co_return;
  auto a = co_await r->ExchangeContext(context::Context::Background(), *q);
  dnsmsg::Msg reply;
  if (a) {
    reply = std::move(*a);
    // The client matches replies by ID, so the answer must carry the one from its own query.
    reply.SetId(q->Id());
  } else {
    // A failed exchange still gets a reply, SERVFAIL, so the client need not wait for its
    // time-out.
    reply.SetReplyTo(*q);
    reply.SetRcode(dnsmsg::kRcodeServerFailure);
  }
  auto out = reply.Pack();
  if (!out) co_return;
  // The packed reply stays in this coroutine's frame until the send completes; a send error is
  // dropped.
  co_await s->async_send_to(asio::buffer(*out), from, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Serve(std::shared_ptr<asio::ip::udp::socket> s, dns::ResolverPtr r) {
  // Large enough for any UDP payload, so no query is truncated.
  std::vector<std::uint8_t> buf(65535);
  while (true) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Spawned rather than awaited, so a slow upstream does not hold up the next receive. The n
    // bytes are copied because buf is reused at once.
    asio::co_spawn(s->get_executor(),
                   Answer(s, r, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), from),
                   asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen port> <upstream host:port>\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::LogLevel::Warning);  // per-query debug lines would dominate
  dns::Config cfg;
  cfg.Main = {dns::NameServer{.Net = "", .Addr = argv[2]}};
  auto r = dns::NewResolver(cfg).Resolver;
  auto ex = runtime::ConnectionExecutor();
  auto s = std::make_shared<asio::ip::udp::socket>(
      ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(std::atoi(argv[1]))));
  s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  asio::co_spawn(ex, Serve(s, r), asio::detached);
  // The temporary promise lives until the end of the full expression and is never fulfilled, so
  // main blocks here while the runtime serves.
  std::promise<void>().get_future().wait();  // runs until killed
}
