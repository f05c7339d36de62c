// Share-link texts as a subscription server may send them: the converter gives a list or its
// one error, never crashes, and every map it makes has a text name and type.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/common/convert/convert.h"
#include "engine/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (veyra::log::SetOutput([](std::string_view) {}), true);
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = veyra::convert::ConvertsV2Ray(in);
  if (!r) {
    if (r.error().Message() != "convert v2ray subscribe error: format invalid") std::abort();
    return 0;
  }
  if (r->empty()) std::abort();
  for (const auto& m : *r) {
    if (!m.is_object() || !m["name"].is_string() || !m["type"].is_string()) std::abort();
  }
  return 0;
}
