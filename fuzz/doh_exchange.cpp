// One DNS-over-HTTPS exchange answered by hostile server bytes: the first input byte picks
// HTTP/1.1 through the whole upstream (status, body limit, message decoding) or HTTP/2 with
// prior knowledge through the transport; the rest is chunks of [length u16 BE][bytes].
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/dns/doh.h"
#include "fuzz/chunk_stream_fuzz.h"

using namespace veyra;

namespace {

// Hands the same scripted server bytes to whichever connection the client opens; the network,
// address and context of the dial are ignored.
class ScriptDialer final : public dns::Dialer {
 public:
  explicit ScriptDialer(std::deque<std::vector<std::byte>> chunks) : chunks_(std::move(chunks)) {}
  constant::Task<Result<constant::StreamPtr>> DialContext(const context::Context&, std::string,
                                                          std::string) const override {
    // Copies the script, as reads consume a stream's chunks: a second dial in the same exchange
    // starts again from the first byte.
    co_return std::make_unique<fuzzing::ChunkStream>(chunks_);
  }

 private:
  std::deque<std::vector<std::byte>> chunks_;
};

// Takes the dialer by value, so the coroutine frame keeps it alive across suspensions.
constant::Task<void> Run(bool h2, std::shared_ptr<const dns::Dialer> d) {
  auto ctx = context::Context::Background();
  if (!h2) {
    auto up = std::make_shared<dns::dnsOverHTTPS>("http://127.0.0.1:80/dns-query", d, false,
                                                  std::map<std::string, std::string>{});
    auto q = dnsmsg::Msg::NewQuery("www.test.", dnsmsg::kTypeA);
    (void)co_await up->ExchangeContext(ctx, q);
    co_return;
  }
  dns::h12Options o;
  o.Dialer = d;
  o.H2PriorKnowledge = true;
  dns::httpClient c(dns::NewH12Transport(std::move(o)), std::chrono::seconds(5));
  dns::dohRequest req;
  req.URL = "http://127.0.0.1:80/dns-query?dns=AAABAAABAAAAAAAAA3d3dwR0ZXN0AAABAAE";
  req.Header = {{"Accept", "application/dns-message"}};
  auto r = co_await c.Do(ctx, std::move(req));
  // The status is not checked here, so the body of an error reply reaches the decoder too.
  if (r && r->Body) {
    auto& b = *r->Body;
    (void)dnsmsg::Msg::Unpack(
        std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  }
  c.Transport()->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool h2 = data[0] & 1;
  // The selector byte is not part of the script: input 03 00 02 61 62 picks HTTP/2 and gives one
  // chunk, "ab".
  auto d = std::make_shared<ScriptDialer>(fuzzing::SplitChunks(data + 1, size - 1));
  auto& io = fuzzing::FuzzIo();
  boost::asio::co_spawn(io, Run(h2, d), boost::asio::detached);
  // The context is shared between inputs and stays stopped once a run() drains it; without
  // restart() the next run() would return at once.
  io.restart();
  io.run();
  return 0;
}
