// AnyTLS padding schemes: the parsed scheme text, the record sizes drawn for one packet, the
// built-in default and the holder that owners share with their sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/atomic/atomic.h"
#include "engine/transport/anytls/util/string_map.h"

namespace veyra::transport::anytls::padding {

// In a list of record sizes: stop the packet here when the data is used up.
inline constexpr std::int64_t kCheckMark = -1;

inline constexpr std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=34-120\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,400-500,c,500-1000,c,500-1000,c,400-500\n"
    "3=500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

// A uniform draw from [0, n), n > 0. Must be safe for concurrent use.
using RandomSource = std::function<std::uint64_t(std::uint64_t n)>;
// The system's cryptographic source.
const RandomSource& SystemRandom();

// One parsed scheme; never changed after it is built.
class PaddingFactory {
 public:
  util::StringMap scheme;
  std::string RawScheme;
  std::uint32_t Stop = 0;
  std::string Md5;  // of RawScheme, 32 lower-case hex digits

  // Record sizes for packet `pkt` (kCheckMark for "c"); empty when the scheme has no line for
  // it. Unparsable items are skipped. Every call draws afresh from `rng`.
  std::vector<std::int64_t> GenerateRecordPayloadSizes(
      std::uint32_t pkt, const RandomSource& rng = SystemRandom()) const;
};

using FactoryPtr = std::shared_ptr<const PaddingFactory>;
// The current scheme of one owner (a client or a listener), read on every use.
using Holder = atomic::TypedValue<FactoryPtr>;

// Null when no line has the key "stop" or its value is not a decimal integer.
FactoryPtr NewPaddingFactory(std::string_view raw);
// The parsed kDefaultPaddingScheme (one shared instance).
FactoryPtr DefaultPaddingFactory();
// Stores the parsed scheme in `holder` and returns true; an invalid text leaves it as it was.
bool UpdatePaddingScheme(std::string_view raw, Holder& holder);

}  // namespace veyra::transport::anytls::padding
