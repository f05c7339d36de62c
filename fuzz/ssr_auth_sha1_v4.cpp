// Server frames for auth_sha1_v4's decoder. Random frames rarely pass the CRC and Adler-32, so
// unless the first byte says raw, the input is cut into frame bodies that the seam seals with a
// valid length check and checksum; the random-section lengths stay the fuzzer's. Every read
// gives data inside the frames or an error, and errors stay.
#include <cstdlib>

#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/ssr/protocol/protocol.h"
#include "engine/transport/ssr/tools/tools.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;
using Buf = std::vector<std::byte>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  Buf in;
  std::size_t total = 0;
  if (mode & 1) {
    in.assign(reinterpret_cast<const std::byte*>(data) + 1,
              reinterpret_cast<const std::byte*>(data) + size);
    total = in.size();
  } else {
    // Each frame: two bytes of body length (mod 8200), then the body.
    for (std::size_t at = 1; at + 2 <= size;) {
      std::size_t n = ((std::size_t(data[at]) << 8) | data[at + 1]) % 8200;
      at += 2;
      n = std::min(n, size - at);
      Buf f;
      ssr::tools::PutBE16(f, std::uint16_t(n + 8));
      ssr::tools::PutLE16(f, std::uint16_t(ssr::tools::CRC32(f) & 0xFFFF));
      f.insert(f.end(), reinterpret_cast<const std::byte*>(data) + at,
               reinterpret_cast<const std::byte*>(data) + at + n);
      ssr::tools::PutLE32(f, ssr::tools::Adler32(f));
      at += n;
      in.insert(in.end(), f.begin(), f.end());
    }
    total = in.size();
  }
  ssr::protocol::Base base;
  base.Key = Buf(16, std::byte{9});
  auto p = ssr::protocol::PickProtocol("auth_sha1_v4", base);
  auto conn = (*p)->StreamConn(
      std::make_unique<testing::ScriptStream>(std::move(in), 1 + (mode >> 1) * 61), {});
  Buf buf(1 + (mode & 2) * 2000);
  std::size_t got = 0;
  std::string lastErr;
  for (int i = 0; i < 5000; ++i) {
    auto r = RunFuzzTask(conn->Read(buf));
    if (!r) {
      if (r.error().Message() == lastErr) break;
      if (!lastErr.empty()) std::abort();
      lastErr = r.error().Message();
      continue;
    }
    if (*r == 0 || *r > buf.size()) std::abort();
    got += *r;
    if (got > total) std::abort();  // data comes only from inside the frames
  }
  return 0;
}
