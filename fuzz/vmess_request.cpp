// The VMess server on a hostile client's bytes: the AEAD and the legacy request header (the
// first user has alter IDs, so both are tried), then the request body through the security and
// options the header chose. Input: chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/vmess/service.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto svc = [] {
    auto s = std::make_shared<transport::vmess::Service>();
    (void)s->UpdateUsers({{"a", "b831381d-6324-4d53-ad4f-8cda48b30811", 2}, {"b", "example", 0}});
    return s;
  }();
  auto conn = std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data, size));
  auto req = RunFuzzTask(svc->Handshake(std::move(conn)));
  if (!req) return 0;
  std::vector<std::byte> buf(4096);
  for (int i = 0; i < 10000; ++i) {
    auto n = RunFuzzTask(req->Conn->Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
  }
  return 0;
}
