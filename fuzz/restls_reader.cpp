// The Restls data reader on a hostile peer's bytes: record headers and lengths, tags, masked
// lengths and commands, and the responses a request makes it send.
// Input: the read size byte, then chunks as in chunk_stream_fuzz.h.
#include <cstdlib>

#include "engine/transport/restls/restls.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
namespace restls = transport::restls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  restls::Conn::Params p;
  p.secret = restls::Secret("password");
  p.serverRandom.assign(32, 0);
  p.client = true;
  restls::Conn conn(std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data + 1, size - 1)),
                    std::move(p));
  std::vector<std::byte> buf(1 + data[0] * 64);
  for (int i = 0; i < 100000; ++i) {
    auto n = RunFuzzTask(conn.Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
  }
  return 0;
}
