// Provider content of any shape (YAML, share links, neither) through the proxy-list parser
// with a filter, an exclusion and name rewrites: a list or an error, never a crash, and every
// proxy taken is named uniquely.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "engine/adapter/provider/parser.h"
#include "engine/log/log.h"

using namespace veyra::adapter::provider;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (veyra::log::SetOutput([](std::string_view) {}), true);
  (void)quiet;
  static const ProxiesParser plain = *NewProxiesParser("", "", "", "", {});
  static const ProxiesParser filtered = [] {
    OverrideSchema o;
    o.AdditionalPrefix = "p-";
    o.ProxyName.push_back({*veyra::rules::common::Regex::CompileCaseSensitive("(\\d+)"), "#$1"});
    return *NewProxiesParser("a`b|\\d", "^x", "REJECT|dns", "d", std::move(o));
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const ProxiesParser* p : {&plain, &filtered}) {
    auto r = (*p)(in);
    if (!r) continue;
    if (r->empty()) std::abort();
    if (p == &plain) {
      std::set<std::string> names;
      for (const auto& proxy : *r)
        if (!names.insert(proxy->Name()).second) std::abort();
    }
  }
  return 0;
}
