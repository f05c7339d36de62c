// The TLS client's handshake parser fed server bytes in plaintext through its seam: the first
// byte picks the level the rest arrives at (ServerHello at the initial level, then the
// encrypted flight; for TLS 1.2 the plaintext flight, then the server's ChangeCipherSpec and
// Finished), and the record layer's reader gets the same bytes as records.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/common/tls13/tls13.h"
#include "engine/component/tls/fingerprint.h"
#include "engine/component/tls/handshake.h"

using namespace veyra;
using namespace veyra::component::tls;

namespace {

RandomSource Fixed() {
  return [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 7);
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The pq hello offers X25519Kyber768Draft00 beside chrome's groups, so a ServerHello may
  // pick the hybrid share and have its ciphertext decapsulated.
  static const HelloTemplate tmpl = TemplateOf(*GetFingerprint("chrome_pq"));
  ClientConfig cfg;
  cfg.serverName = "example.com";
  cfg.verifyConnection = [](const std::vector<X509*>&) -> veyra::Result<bool> { return true; };
  ClientHandshake hs(tmpl, cfg, Fixed());
  if (!hs.Build()) return 0;
  hs.Start();
  (void)hs.TakeEvents();
  // A ServerHello must echo our session id: put it in place so the parser gets past it.
  std::vector<std::uint8_t> buf(data + 1, data + size);
  const auto& raw = hs.Hello().raw;
  constexpr std::size_t kSid = 4 + 2 + 32;
  if (buf.size() >= kSid + 33 && buf[0] == 2) {
    buf[kSid] = 32;
    std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(hs.Hello().sessionIDOffset), 32,
                buf.begin() + kSid + 1);
  }
  // Split the input into chunks at the levels the handshake moves through.
  tls13::ByteView in(buf);
  // 255: all at the initial level (a ServerHello with the 1,120-byte hybrid share is longer).
  std::size_t cut = data[0] == 255 ? in.size() : data[0] % (in.size() + 1);
  auto r = hs.Provide(Level::kInitial, in.first(cut));
  if (r && !hs.Done()) {
    if (hs.Version() == 0x0303 && !hs.ChangeCipherSpec()) return 0;
    (void)hs.Provide(Level::kHandshake, in.subspan(cut));
  }
  return 0;
}
