// The mieru segment reader after decryption: a pass-through cipher stands in for AES-GCM, so
// the input is the plaintext wire (nonce, metadata, tag, paddings, payload, tag, ...). Every
// segment handed out has a payload within the limits of its type.
#include <cstdlib>

#include "engine/transport/mieru/codec.h"
#include "engine/transport/socks5/test_stream.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra;
using namespace veyra::transport::mieru;

namespace {

class ClearAead final : public crypto::Aead {
 public:
  std::size_t NonceSize() const override { return kNonceSize; }
  std::size_t Overhead() const override { return kTagSize; }
  std::size_t Seal(std::span<const std::byte>, std::span<std::byte>, std::size_t n,
                   std::span<const std::byte>) override {
    return n + kTagSize;
  }
  Result<void> OpenDetached(std::span<const std::byte>, std::span<std::byte>,
                            std::span<const std::byte> tag, std::span<const std::byte>) override {
    // A tag byte of 0xff fails, so that failures are reached as well.
    if (!tag.empty() && tag[0] == std::byte{0xff}) return Unexpected(crypto::ErrOpen());
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* p = reinterpret_cast<const std::byte*>(data);
  transport::testing::ScriptStream s(std::vector<std::byte>(p, p + size), 97);
  SegmentReader r(std::make_unique<ClearAead>());
  for (int i = 0; i < 1000; ++i) {
    auto seg = RunFuzzTask(r.Read(s));
    if (!seg) break;
    const std::size_t limit = seg->md.IsSession() ? kMaxSessionPayload : kMaxPayload;
    if (seg->payload.size() != seg->md.payloadLen || seg->payload.size() > limit) std::abort();
  }
  return 0;
}
