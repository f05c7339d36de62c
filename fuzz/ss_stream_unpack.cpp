// Legacy stream-cipher datagrams from outside: Unpack never reads or writes out of bounds and
// gives back exactly the bytes behind the IV.
#include <cstdlib>

#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"

namespace ss = veyra::transport::shadowsocks::shadowstream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::byte> k16(16, std::byte{1}), k32(32, std::byte{2});
  static const ss::CipherPtr ciphers[] = {*ss::AESCTR(k16), *ss::AESCFB(k32), *ss::Chacha20IETF(k32),
                                          *ss::Xchacha20(k32), *ss::ChaCha20(k32), *ss::RC4MD5(k16)};
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  for (const auto& c : ciphers) {
    std::vector<std::byte> out(size);
    auto p = ss::Unpack(out, in, *c);
    if (p && p->size() + c->IVSize() != size) std::abort();
    if (!p && size >= c->IVSize()) std::abort();
  }
  return 0;
}
