// "updateConfig" before the parse: the app's data decoded, the profile (the text before the first
// NUL) read over the defaults, the app's settings laid over it and the rule override. Any input
// gives an error or a record; the override adds the four rules exactly when a MATCH target is
// found.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/bridge/profile.h"

namespace bridge = veyra::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = in.find('\0');
  std::string_view profileText = in.substr(0, cut);
  std::string_view appText = cut == std::string_view::npos ? "" : in.substr(cut + 1);
  auto profile = veyra::config::UnmarshalRawConfig(profileText);
  veyra::config::RawConfig p = profile ? *profile : veyra::config::DefaultRawConfig();
  auto params = bridge::DecodeGenerateConfigParams(appText);
  if (!params) return 0;
  std::size_t before = p.Rule.size();
  auto rules = bridge::overrideRules(p.Rule);
  if (rules.size() != before && rules.size() != before + bridge::kIPInfoHosts.size()) std::abort();
  auto merged = bridge::overwriteConfig(std::move(p), params->Config, params->Params);
  if (merged.Port != 0 || merged.SocksPort != 0 || !merged.ExternalUI.empty() ||
      merged.Secret != params->Config.Secret)
    std::abort();
  (void)veyra::config::MarshalRawConfigJSON(merged);
  return 0;
}
