// The Vision reader on a hostile peer's bytes: frame headers, the id check, every command, the
// switch to the raw stream, and the TLS filter on what comes through.
// Input: the read size byte, then chunks as in chunk_stream_fuzz.h.
#include <cstdlib>

#include "engine/transport/vless/vision/vision.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
namespace vision = transport::vless::vision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto stream = std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data + 1, size - 1));
  auto& raw = *stream;
  // The peer's id is all zeros, so a fuzzer finds it at once.
  auto conn = vision::Conn::NewWithOuter(std::move(stream), vision::UserID{},
                                         vision::Outer::Bare(raw));
  std::vector<std::byte> buf(1 + data[0] * 64);
  for (int i = 0; i < 100000; ++i) {
    auto n = RunFuzzTask(conn->Read(buf));
    if (!n) break;
    if (*n > buf.size()) std::abort();
  }
  return 0;
}
