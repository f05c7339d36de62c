// veyra_bench_quic_front <listen port> <quic://host:port | DoH URL> <certificate file>: answers
// UDP queries on 127.0.0.1 by calling one DNS-over-QUIC upstream, or one DNS-over-HTTPS upstream
// restricted to HTTP/3 (no resolver, no cache); the server's certificate is trusted from the file.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <future>

#include "engine/common/runtime/runtime.h"
#include "engine/component/ca/ca.h"
#include "engine/dns/doh.h"
#include "engine/dns/doq.h"
#include "engine/log/log.h"

namespace asio = boost::asio;
using namespace veyra;

namespace {

dns::ClientPtr upstream;

asio::awaitable<void> Answer(std::shared_ptr<asio::ip::udp::socket> s,
                             std::vector<std::uint8_t> wire, asio::ip::udp::endpoint from) {
  auto q = dnsmsg::Msg::Unpack(wire);
  if (!q) co_return;
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
  auto a = co_await upstream->ExchangeContext(ctx, *q);
  cancel();
  dnsmsg::Msg reply;
  if (a) {
    reply = std::move(*a);
  } else {
    reply.SetReplyTo(*q);
    reply.SetRcode(dnsmsg::kRcodeServerFailure);
  }
  auto out = reply.Pack();
  if (!out) co_return;
  co_await s->async_send_to(asio::buffer(*out), from, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Serve(std::shared_ptr<asio::ip::udp::socket> s) {
  std::vector<std::uint8_t> buf(65535);
  while (true) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(s->get_executor(),
                   Answer(s, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), from),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <listen port> <quic://host:port | DoH URL> <cert file>\n",
                 argv[0]);
    return 2;
  }
  log::SetLevel(log::LogLevel::Warning);
  std::ifstream in(argv[3]);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  if (auto r = component::ca::AddCertificate(pem); !r) {
    std::fprintf(stderr, "certificate: %s\n", r.error().Message().c_str());
    return 1;
  }
  const std::string target = argv[2];
  auto d = dns::NewDNSDialer(nullptr, nullptr, "", {});
  if (target.starts_with("quic://")) {
    upstream = std::make_shared<dns::dnsOverQUIC>(target.substr(7), d);
  } else {
    upstream = std::make_shared<dns::dnsOverHTTPS>(
        target, d, false, std::map<std::string, std::string>{{"h3", "true"}});
  }
  auto ex = runtime::ConnectionExecutor();
  auto s = std::make_shared<asio::ip::udp::socket>(
      ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(std::atoi(argv[1]))));
  s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  asio::co_spawn(ex, Serve(s), asio::detached);
  std::promise<void>().get_future().wait();  // runs until killed
}
