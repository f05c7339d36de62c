// The VMess client on a hostile server's bytes: the response header (AEAD or legacy, by the
// first input byte) and the response body readers of every security. Input: the choice byte,
// then chunks of [length u16 BE][bytes].
#include <cstdlib>

#include "engine/transport/vmess/client.h"
#include "fuzz/chunk_stream_fuzz.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
namespace vm = veyra::transport::vmess;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* kCiphers[] = {"aes-128-gcm", "chacha20-poly1305", "none", "zero",
                                   "aes-128-cfb"};
  const int choice = data[0];
  vm::ClientOptions o;
  o.GlobalPadding = (choice & 0x20) != 0;
  o.AuthenticatedLength = (choice & 0x40) != 0;
  auto client = vm::Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", kCiphers[choice % 5],
                                (choice & 0x80) ? 1 : 0, o);
  if (!client) return 0;
  auto stream = std::make_unique<fuzzing::ChunkStream>(fuzzing::SplitChunks(data + 1, size - 1));
  auto conn = (*client)->NewConn(std::move(stream), vm::kCommandTCP,
                                 transport::socks5::ParseAddr("1.2.3.4:80"), (choice & 0x10) != 0);
  std::vector<std::byte> buf(1 + (choice & 0x0f) * 512);
  for (int i = 0; i < 10000; ++i) {
    auto n = RunFuzzTask(conn->Read(buf));
    if (!n) break;
    if (*n == 0 || *n > buf.size()) std::abort();
  }
  return 0;
}
