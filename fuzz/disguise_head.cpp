// The HTTP/1.1 disguise's response head from a hostile server: the head is cut at 64 KiB and
// whatever follows it is stream data. Input: chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/vmess/http.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = transport::vmess::StreamHTTPConn(
      std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data, size)),
      {"", "h.test", {"/"}, {}});
  std::vector<std::byte> buf(4096);
  std::size_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    auto n = RunFuzzTask(c->Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
    total += *n;
  }
  if (total > size) std::abort();
  return 0;
}
