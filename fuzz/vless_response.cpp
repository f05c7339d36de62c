// The VLESS client on a hostile server's bytes: the response header, then the data. Input:
// chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/vless/vless.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
namespace vl = veyra::transport::vless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stream = std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data, size));
  vl::Conn conn(std::move(stream), {}, vl::DstAddr{false, vl::kAtypIPv4, {1, 2, 3, 4}, 80},
                std::nullopt);
  std::vector<std::byte> buf(512);
  for (int i = 0; i < 10000; ++i) {
    auto n = RunFuzzTask(conn.Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
  }
  return 0;
}
