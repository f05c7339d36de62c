// The SIP004 chunk reader over hostile bytes that still authenticate: the harness seals the
// input's records itself (2 raw length bytes, then that many payload bytes, masked), so the
// reader's length masking, zero chunks, leftovers and short reads are reached; then the
// input as a datagram for Unpack.
#include <cstdlib>

#include "engine/transport/shadowsocks/shadowaead/packet.h"
#include "engine/transport/shadowsocks/shadowaead/stream.h"
#include "engine/transport/socks5/test_stream.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;
namespace aead = veyra::transport::shadowsocks::shadowaead;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto cipher = *aead::AESGCM(std::vector<std::byte>(16, std::byte{7}));
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  const std::vector<std::byte> salt(16);
  testing::ScriptStream sink({});
  aead::Writer w(sink, *cipher->Encrypter(salt));
  std::vector<std::byte> wire;
  std::size_t off = 0;
  while (off + 2 <= in.size()) {
    std::byte len[2 + 16] = {in[off], in[off + 1]};
    std::size_t n = ((std::size_t(in[off]) << 8 | std::size_t(in[off + 1])) & 0x3FFF);
    off += 2;
    w.SealNext(len, 2);
    wire.insert(wire.end(), len, len + 18);
    if (n == 0) continue;
    n = std::min(n, in.size() - off);
    std::vector<std::byte> body(in.begin() + std::ptrdiff_t(off), in.begin() + std::ptrdiff_t(off + n));
    body.resize(n + 16);
    w.SealNext(body, n);
    wire.insert(wire.end(), body.begin(), body.end());
    off += n;
  }
  // The mode byte picks the read chunking, the caller's buffer size and a byte to flip.
  if (data[0] & 0x80 && !wire.empty()) wire[data[0] % wire.size()] ^= std::byte{1};
  testing::ScriptStream s(std::move(wire), 1 + (data[0] & 0x0F) * 97);
  aead::Reader r(s, *cipher->Decrypter(salt));
  std::vector<std::byte> buf((data[0] & 0x40) ? 20000 : 1 + (data[0] & 0x3F));
  for (int i = 0; i < 1000; ++i) {
    auto n = RunFuzzTask(r.Read(buf));
    if (!n && n.error() != aead::ErrZeroChunk()) break;
    if (n && (*n == 0 || *n > buf.size())) std::abort();
  }
  std::vector<std::byte> out(size);
  auto p = aead::Unpack(out, in, *cipher);
  if (p && p->size() + 16 + 16 != in.size()) std::abort();
  return 0;
}
