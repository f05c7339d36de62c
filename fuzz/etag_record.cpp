// Stored download validators as any damaged file may hold them: the reader never fails, and
// whatever it decoded is written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/component/profile/cachefile/etag_with_hash.h"

using namespace veyra::component::profile::cachefile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EtagWithHash got = DecodeEtagWithHash(std::span<const std::uint8_t>(data, size));
  if (DecodeEtagWithHash(EncodeEtagWithHash(got)) != got) std::abort();
  return 0;
}
