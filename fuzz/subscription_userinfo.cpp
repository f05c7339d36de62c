// The "subscription-userinfo" header as any server may send it: the reader never fails, an item
// appended after a ";" always wins, and a value reads alike alone and inside a header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/adapter/provider/subscription_info.h"
#include "engine/log/log.h"

using namespace veyra::adapter::provider;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (veyra::log::SetOutput([](std::string_view) {}), true);
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)NewSubscriptionInfo(in);
  if (NewSubscriptionInfo(std::string(in) + "; Upload = 7").Upload != 7) std::abort();
  // A value the item parser takes reads the same inside a header (letter case never changes
  // a number's value).
  if (auto v = parseValue(in); v && in.find_first_of(" ;") == std::string_view::npos &&
                               NewSubscriptionInfo("total=" + std::string(in)).Total != *v)
    std::abort();
  return 0;
}
