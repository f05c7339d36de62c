// gRPC tunnel messages from a hostile peer: the reader hands out payload bytes in pieces no
// larger than asked, and a length never sizes an allocation. Input: a buffer-size byte, then
// chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/gun/gun.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::byte> buf(1 + data[0] * 64);
  transport::gun::MessageReader r(
      std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data + 1, size - 1)));
  for (int i = 0; i < 10000; ++i) {
    auto n = RunFuzzTask(r.Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
  }
  return 0;
}
