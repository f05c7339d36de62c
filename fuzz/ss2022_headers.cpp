// 2022 header decoders on plaintext (the seam behind authentication): the response fixed
// header and server datagram bodies with and without their session IDs.
#include <cstdlib>

#include "engine/transport/shadowsocks/method/ss2022.h"

namespace ss = veyra::transport::shadowsocks::method::ss2022;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  for (std::size_t keyLen : {16u, 32u})
    if (auto h = ss::DecodeResponseHeader(in, keyLen)) {
      if (h->requestSalt.size() != keyLen) std::abort();
      (void)ss::CheckResponse(*h, h->requestSalt, h->unixTime);
    }
  for (bool ids : {false, true})
    if (auto p = ss::DecodeServerPacket(in, ids)) {
      if (p->addr.String().empty() && p->addr.size() != 0) (void)0;
      if (p->payload.data() + p->payload.size() != in.data() + in.size()) std::abort();
    }
  ss::ReplayWindow w;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t id = 0;
    for (int k = 0; k < 8; ++k) id = id << 8 | data[i + k];
    if (w.Check(id)) w.Update(id);
    if (w.Check(id)) std::abort();
  }
  return 0;
}
