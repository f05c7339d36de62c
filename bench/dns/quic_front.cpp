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
#include "bench/dns/udp_front.h"

namespace asio = boost::asio;
using namespace veyra;

namespace {

dns::ClientPtr upstream;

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
  asio::co_spawn(ex, bench::ServeUpstream(s, upstream, std::chrono::seconds(5)), asio::detached);
  std::promise<void>().get_future().wait();  // runs until killed
}
