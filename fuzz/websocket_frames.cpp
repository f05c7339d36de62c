// The WebSocket frame connection reading a hostile peer's frames, on either side. The first
// byte picks the side (bit 0) and the read chunking; the rest is what the peer sends.
#include <cstdlib>

#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/vmess/websocket.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
namespace vmess = transport::vmess;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                            reinterpret_cast<const std::byte*>(data) + size);
  auto s = std::make_unique<transport::testing::ScriptStream>(std::move(in), 1 + (data[0] >> 1));
  auto side = (data[0] & 1) ? vmess::Side::Client : vmess::Side::Server;
  auto conn = vmess::NewWebsocketConn(std::move(s), side);
  // Payload bytes never outnumber the input, whatever the announced lengths.
  std::size_t total = 0;
  std::array<std::byte, 700> buf;
  for (;;) {
    auto n = RunFuzzTask(conn->Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
    total += *n;
  }
  if (total > size) std::abort();
  return 0;
}
