// veyra_bench_doh_front <listen port> <DoH URL>: answers UDP queries on 127.0.0.1 by calling
// one DNS-over-HTTPS upstream's ExchangeContext (no resolver, no cache); the server's
// certificate is not checked.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "engine/common/runtime/runtime.h"
#include "engine/dns/doh.h"
#include "engine/log/log.h"
#include "bench/dns/udp_front.h"

namespace asio = boost::asio;
using namespace veyra;

namespace {

std::shared_ptr<dns::dnsOverHTTPS> upstream;

// Connections dialled every second, for the script's check of the two-connection limit.
asio::awaitable<void> Report() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto c = upstream->CurrentClient())
      std::fprintf(stderr, "doh front: %zu connections, %zu over h2\n",
                   dns::DialedConns(*c->Transport()), dns::H2Conns(*c->Transport()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen port> <DoH URL>\n", argv[0]);
    return 2;
  }
  log::SetLevel(log::LogLevel::Warning);
  upstream = std::make_shared<dns::dnsOverHTTPS>(
      argv[2], dns::NewDNSDialer(nullptr, nullptr, "", {}), false,
      std::map<std::string, std::string>{{"skip-cert-verify", "true"}});
  auto ex = runtime::ConnectionExecutor();
  auto s = std::make_shared<asio::ip::udp::socket>(
      ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(std::atoi(argv[1]))));
  s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  asio::co_spawn(ex, bench::ServeUpstream(s, upstream, std::chrono::seconds(0)), asio::detached);
  asio::co_spawn(ex, Report(), asio::detached);
  std::promise<void>().get_future().wait();  // runs until killed
}
