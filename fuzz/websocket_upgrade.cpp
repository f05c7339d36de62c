// The WebSocket upgrade from both ends with hostile input. First byte: bit 0 selects the server
// entry (the rest is a request head, an empty line and the bytes after it) or the client entry
// with early data (the rest is the server's answer and what follows it); bit 1 HTTP-upgrade
// mode, bit 2 fast open.
#include <cstdlib>
#include <string_view>

#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/vmess/websocket.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
namespace vmess = transport::vmess;

namespace {

void Drain(constant::Stream& s, std::size_t limit) {
  std::size_t total = 0;
  std::array<std::byte, 512> buf;
  for (;;) {
    auto n = RunFuzzTask(s.Read(buf));
    if (!n) break;
    total += *n;
  }
  if (total > limit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 1) {
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    auto req = vmess::ParseRequestHead(text.substr(0, end + 2));
    if (!req) return 0;
    auto rest = transport::testing::Bytes(text.substr(end + 4));
    auto s = std::make_unique<transport::testing::ScriptStream>(std::vector<std::byte>{});
    vmess::StreamResponseWriter w(std::move(s), std::move(rest));
    auto conn = RunFuzzTask(vmess::StreamUpgradedWebsocketConn(w, *req));
    if (!conn) return 0;
    // Early data is at most three quarters of the header, plus the bytes after the head.
    Drain(**conn, size);
    return 0;
  }
  vmess::WebsocketConfig cfg;
  cfg.Host = "example.com";
  cfg.Port = "443";
  cfg.Path = "/ws?ed=64";
  cfg.V2rayHttpUpgrade = mode & 2;
  cfg.V2rayHttpUpgradeFastOpen = mode & 4;
  auto s = std::make_unique<transport::testing::ScriptStream>(transport::testing::Bytes(text),
                                                              1 + (mode >> 3));
  auto conn =
      RunFuzzTask(vmess::StreamWebsocketConn(context::Context::Background(), std::move(s), cfg));
  if (!conn) std::abort();  // early data: nothing is read before the first write
  const std::string_view hello = "hello, early data";
  auto w = RunFuzzTask((*conn)->Write(std::as_bytes(std::span(hello.data(), hello.size()))));
  if (w && *w != hello.size()) std::abort();
  Drain(**conn, size);
  return 0;
}
