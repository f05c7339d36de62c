// Profiles: any text is refused or read over the defaults; a read record written as JSON reads
// back, and writing that again gives the same text.
#include "engine/config/raw_config.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = veyra::config::UnmarshalRawConfig(text);
  if (!config) return 0;
  auto j = veyra::config::MarshalRawConfigJSON(*config);
  if (!j) return 0;  // a value the writer cannot hold
  const auto replace = nlohmann::ordered_json::error_handler_t::replace;
  std::string first = j->dump(-1, ' ', false, replace);
  auto back = veyra::config::UnmarshalRawConfigJSON(first);
  if (!back) std::abort();
  auto again = veyra::config::MarshalRawConfigJSON(*back);
  if (!again || again->dump(-1, ' ', false, replace) != first) std::abort();
  return 0;
}
