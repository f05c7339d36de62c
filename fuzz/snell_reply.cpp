// Snell replies from a hostile server, as plaintext chunks under the cipher: the reply byte and
// an error's code and message, then data (stream mode) or UDP packets (packet mode). Input: a
// mode byte, then chunks of [length u16 BE][bytes] (length 0: a zero-length chunk).
#include <cstdlib>
#include <cstring>

#include "engine/transport/snell/snell.h"
#include "engine/transport/snell/test_chunk_stream.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport::snell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  auto log = std::make_shared<testing::ChunkLog>();
  for (std::size_t at = 1; at + 2 <= size;) {
    std::size_t n =
        std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    at += 2;
    log->chunks.emplace_back(reinterpret_cast<const std::byte*>(data) + at,
                             reinterpret_cast<const std::byte*>(data) + at + n);
    at += n;
  }
  Snell conn(std::make_unique<testing::ChunkStream>(log));
  std::vector<std::byte> buf(1 + (mode >> 1) * 16);
  for (int i = 0; i < 1000; ++i) {
    if (mode & 1) {
      auto p = RunFuzzTask(ReadPacket(conn, buf));
      if (!p) break;
      if (p->n > buf.size() || !p->from) std::abort();
    } else {
      auto r = RunFuzzTask(conn.Read(buf));
      if (!r) {
        // An error reply's text is bounded by its length byte.
        if (r.error().Message().size() > 64 + 255) std::abort();
        break;
      }
      if (*r == 0 || *r > buf.size()) std::abort();
    }
  }
  return 0;
}
