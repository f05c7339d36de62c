// UDP-over-TCP streams from a hostile peer: the request header and packets in both modes,
// read in chunks the first byte picks; the stream stays aligned or fails under "UoT read".
#include <cstdlib>

#include "engine/transport/socks5/test_stream.h"
#include "engine/transport/uot/uot.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                            reinterpret_cast<const std::byte*>(data) + size);
  testing::ScriptStream s(std::move(in), 1 + (mode >> 4));
  bool connect = mode & 1;
  if (mode & 2) {
    auto r = RunFuzzTask(uot::ReadRequest(s));
    if (!r) return 0;
    connect = r->IsConnect;
  }
  std::vector<std::byte> buf(1 + (mode & 0x0C) * 40);
  for (int i = 0; i < 1000; ++i) {
    auto p = RunFuzzTask(uot::ReadPacket(s, buf, connect));
    if (!p) {
      if (p.error().Message().rfind("UoT read: ", 0) != 0) std::abort();
      break;
    }
    if (p->n > buf.size()) std::abort();
    if (!connect) {
      (void)uot::ToNetAddr(p->addr);
      std::byte out[uot::MaxPacketSize(0) + 600];
      if (!uot::EncodePacket(out, p->addr, std::span(buf).first(p->n), false)) std::abort();
    }
  }
  return 0;
}
