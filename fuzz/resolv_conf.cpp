// Any text as the system resolver configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/dns/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)veyra::dns::ParseResolvConf(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
