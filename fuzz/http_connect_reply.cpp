// The HTTP outbound's CONNECT exchange over bytes from a hostile proxy. The first byte sets the
// read chunking; the rest is what the proxy answers.
#include <cstdlib>

#include "engine/adapter/outbound/http.h"
#include "engine/common/net/wrapper.h"
#include "engine/transport/socks5/test_stream.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto hp = [] {
    adapter::outbound::HttpOption o;
    o.Name = "hp";
    o.Server = "127.0.0.1";
    o.Port = 1;
    o.UserName = "u";
    o.Password = "p";
    return *adapter::outbound::NewHttp(o);
  }();
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                            reinterpret_cast<const std::byte*>(data) + size);
  auto s = std::make_unique<transport::testing::ScriptStream>(std::move(in), 1 + data[0]);
  auto* script = s.get();
  auto m = std::make_shared<constant::Metadata>();
  (void)m->SetRemoteAddress("example.com:443");
  auto conn = RunFuzzTask(hp->StreamConnContext(
      context::Context::Background(), std::make_unique<net::StreamConn>(std::move(s)), m));
  if (!conn) return 0;
  // Every byte after the reply head comes out of the tunnel, none twice.
  std::size_t total = 0;
  std::array<std::byte, 512> buf;
  for (;;) {
    auto n = RunFuzzTask((*conn)->Read(buf));
    if (!n) break;
    total += *n;
  }
  if (total > size || script->Remaining() != 0) std::abort();
  return 0;
}
