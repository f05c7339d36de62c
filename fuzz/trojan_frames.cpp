// The Trojan UDP readers on a hostile server's bytes: ReadFrom with a buffer size from the first
// input byte, or WaitReadFrom. Input: the choice byte, then chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/trojan/trojan.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
namespace tj = veyra::transport::trojan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int choice = data[0];
  auto stream = std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data + 1, size - 1));
  tj::PacketConn pc(std::move(stream));
  std::vector<std::byte> buf(1 + (choice & 0x7f) * 80);
  for (int i = 0; i < 10000; ++i) {
    if (choice & 0x80) {
      auto r = RunFuzzTask(pc.WaitReadFrom());
      if (!r) break;
      if (r->data.size() > tj::kWaitBufferSize) std::abort();
      if (r->release) r->release();
    } else {
      auto r = RunFuzzTask(pc.ReadFrom(buf));
      if (!r) break;
      if (r->first > buf.size() || !r->second) std::abort();
    }
  }
  return 0;
}
