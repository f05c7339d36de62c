// The mux sub-connection's frame reader on a hostile server's bytes. Input: the read size
// byte, the segment size byte, then the stream.
#include <cstdlib>

#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/v2ray-plugin/mux.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 2,
                            reinterpret_cast<const std::byte*>(data) + size);
  const std::size_t total = in.size();
  v2rayplugin::Mux conn(std::make_unique<testing::ScriptStream>(std::move(in), 1 + data[1] * 97),
                        0, "127.0.0.1", 0, "");
  std::vector<std::byte> buf(1 + data[0] * 16);
  std::size_t got = 0;
  for (int i = 0; i < 100000; ++i) {
    auto r = RunFuzzTask(conn.Read(buf));
    if (!r) break;
    if (*r == 0 || *r > buf.size()) std::abort();
    got += *r;
  }
  if (got > total) std::abort();
  return 0;
}
