// AnyTLS padding schemes and key=value maps from a hostile server or configuration.
#include <cstdlib>
#include <string_view>

#include "engine/transport/anytls/padding/padding.h"
#include "engine/transport/anytls/util/string_map.h"

using namespace veyra::transport::anytls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto m = util::StringMapFromBytes(raw);
  // What a map writes it reads back, as long as no key holds "=" or a line feed and no value a
  // line feed.
  bool plain = true;
  for (const auto& [k, v] : m)
    plain = plain && k.find_first_of("=\n") == std::string::npos && v.find('\n') == v.npos;
  if (plain && util::StringMapFromBytes(util::ToBytes(m)) != m) std::abort();

  auto f = padding::NewPaddingFactory(raw);
  if (!f) return 0;
  if (f->Md5.size() != 32 || f->RawScheme != raw) std::abort();
  std::uint64_t seed = size;
  padding::RandomSource rng = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return seed % n;
  };
  for (std::uint32_t pkt = 0; pkt < 16; ++pkt) {
    for (std::int64_t s : f->GenerateRecordPayloadSizes(pkt, rng))
      if (s != padding::kCheckMark && s <= 0) std::abort();
  }
  return 0;
}
