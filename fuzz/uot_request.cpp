// The UDP-over-TCP version 2 request a server reads first, then packets in the mode it chose.
// The first byte sets the read chunking.
#include <cstdlib>

#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/uot/uot.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;

namespace {

veyra::constant::Task<int> Packets(veyra::constant::Stream& s, bool connect) {
  std::byte buf[2048];
  int n = 0;
  while (n < 16) {
    auto r = co_await uot::ReadPacket(s, buf, connect);
    if (!r) break;
    if (r->n > sizeof buf) std::abort();
    if (!connect && r->addr.empty()) std::abort();
    ++n;
  }
  co_return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                            reinterpret_cast<const std::byte*>(data) + size);
  testing::ScriptStream s(std::move(in), 1 + (data[0] >> 4));
  auto r = RunFuzzTask(uot::ReadRequest(s));
  if (!r) return 0;
  if (r->Destination.empty()) std::abort();
  (void)RunFuzzTask(Packets(s, r->IsConnect));
  return 0;
}
