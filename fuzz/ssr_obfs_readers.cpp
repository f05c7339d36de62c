// Server bytes for the ShadowsocksR obfs readers, in chunks the first byte picks: the HTTP
// response head, the tls1.2_ticket_auth server flight, and (behind a flight sealed with valid
// checksums) its record reader. Every read gives data or an error; errors stay.
#include <cstdlib>

#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/ssr/obfs/obfs.h"
#include "engine/transport/ssr/obfs/tls12_ticket.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;
using Buf = std::vector<std::byte>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  Buf in(reinterpret_cast<const std::byte*>(data) + 1,
         reinterpret_cast<const std::byte*>(data) + size);
  ssr::obfs::Base base;
  base.Host = "example.com";
  base.Port = 443;
  base.Key = Buf(16, std::byte{7});
  base.IVSize = 16;
  veyra::constant::StreamPtr conn;
  const std::size_t chunk = 1 + (mode >> 3) * 97;
  if ((mode & 3) == 0) {
    auto p = ssr::obfs::PickObfs("http_simple", base);
    conn = p->obfs->StreamConn(std::make_unique<testing::ScriptStream>(std::move(in), chunk));
  } else {
    auto plugin = std::make_shared<ssr::obfs::Tls12Ticket>(base);
    if ((mode & 3) == 2) {
      // A flight of one record with both checksums right, then the input as records.
      Buf f = {std::byte{0x16}, std::byte{0x03}, std::byte{0x03}, std::byte{0}, std::byte{95}};
      f.resize(100, std::byte{2});
      auto a = plugin->Hmac(std::span(f).subspan(11, 22));
      std::copy(a.begin(), a.end(), f.begin() + 33);
      auto b = plugin->Hmac(std::span(f).first(90));
      std::copy(b.begin(), b.end(), f.begin() + 90);
      in.insert(in.begin(), f.begin(), f.end());
    }
    conn = plugin->StreamConn(std::make_unique<testing::ScriptStream>(std::move(in), chunk));
  }
  std::byte first[5] = {};
  (void)RunFuzzTask(conn->Write(first));
  Buf buf(1 + (mode & 4) * 300);
  std::string lastErr;
  for (int i = 0; i < 2000; ++i) {
    auto r = RunFuzzTask(conn->Read(buf));
    if (!r) {
      if (r.error().Message() == lastErr) break;
      if (!lastErr.empty()) std::abort();  // an error, once met, stays
      lastErr = r.error().Message();
      continue;
    }
    if (*r == 0 || *r > buf.size()) std::abort();
  }
  return 0;
}
