// The ShadowTLS client's read side on a hostile server's bytes, both phases: the handshake
// layer under the TLS client (versions 2 and 3), then the data streams of versions 2 and 3.
// Input: the phase/version byte, the read size byte, then chunks as in chunk_stream_fuzz.h.
#include <cstdlib>

#include "engine/transport/shadowtls/shadowtls.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 4;
  auto chunks = fuzzing::SplitChunks(data + 2, size - 2);
  auto stream = std::make_unique<fuzzing::ChunkStream>(std::move(chunks));
  if (mode < 2) {
    transport::shadowtls::ShadowTLSOption o;
    o.Password = "password";
    o.Host = "example.com";
    o.Version = mode + 2;
    auto r = RunFuzzTask(transport::shadowtls::NewShadowTLS(context::Context::Background(),
                                                             std::move(stream), o));
    (void)r;
    return 0;
  }
  static const std::uint8_t sr[32] = {};
  static const std::uint8_t tag[8] = {};
  auto conn = transport::shadowtls::NewDataConn(std::move(stream), mode, "password", sr, tag);
  std::vector<std::byte> buf(1 + data[1] * 64);
  for (int i = 0; i < 100000; ++i) {
    auto n = RunFuzzTask(conn->Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
  }
  return 0;
}
