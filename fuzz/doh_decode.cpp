// A DNS-over-HTTPS request from hostile bytes: the first byte picks GET (the bytes are the "dns"
// query value) or POST (the body, under the exact content type), then the decoded message is
// answered by a fake engine and rendered as the DNS tool's JSON.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/hub/route/router.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/controller_fake_engine.h"

using namespace veyra;

namespace {

constant::Task<void> Run(hub::route::Request req) {
  auto r = co_await hub::route::DoH(req);
  if (r.status == 200) {
    auto reply = dnsmsg::Msg::Unpack(
        std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
    if (reply) (void)hub::route::DnsReplyJSON(*reply).dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = (fuzzing::InstallFakeEngine(), true);
  (void)once;
  if (size == 0) return 0;
  hub::route::Request req;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    req.method = "POST";
    req.headers["content-type"] = "application/dns-message";
    req.body = std::move(rest);
  } else {
    req.method = "GET";
    req.SetTarget("/dns-query?dns=" + rest);
  }
  auto q = dnsmsg::Msg::Unpack(
      std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()));
  if (q) (void)hub::route::DnsReplyJSON(*q).dump();
  auto& io = fuzzing::FuzzIo();
  boost::asio::co_spawn(io, Run(std::move(req)), boost::asio::detached);
  io.restart();
  io.run();
  return 0;
}
