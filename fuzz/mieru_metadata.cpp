// mieru metadata records as they come out of a successful decryption: a decoded record keeps
// its lengths within the limits and survives encoding again.
#include <cstdlib>
#include <cstring>

#include "engine/transport/mieru/codec.h"

using namespace veyra::transport::mieru;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kMetadataSize) return 0;
  std::array<std::byte, kMetadataSize> b{};
  std::memcpy(b.data(), data, kMetadataSize);
  auto m = DecodeMetadata(b);
  if (!m) return 0;
  if (m->IsSession() ? m->payloadLen > kMaxSessionPayload : m->payloadLen > kMaxPayload)
    std::abort();
  auto again = DecodeMetadata(EncodeMetadata(*m));
  if (!again || again->type != m->type || again->sessionID != m->sessionID ||
      again->seq != m->seq || again->payloadLen != m->payloadLen ||
      again->suffixLen != m->suffixLen || again->prefixLen != m->prefixLen ||
      again->unackSeq != m->unackSeq || again->windowSize != m->windowSize)
    std::abort();
  return 0;
}
