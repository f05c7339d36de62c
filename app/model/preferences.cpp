/*
 * Reads the stored settings, repairs their older layout and brings them into the state holder.
 * Each read ends in one of three ways: an error, none when the key is absent, or a value. Loading
 * sets the holder first and then looks for the older engine settings, and only when these exist is
 * anything written back to the store.
 */
#include "app/model/preferences.h"

#include <nlohmann/json.hpp>

#include "engine/common/errors/gofmt.h"

namespace veyra::app::model {
namespace {

Result<std::optional<Json>> ReadJson(const PreferenceStore& store, std::string_view key) {
  auto text = store.Read(key);
  if (!text) return std::optional<Json>{};
  // With exceptions off, a bad text gives a discarded value, which is turned into an error that
  // names the key.
  Json j = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded())
    return Unexpected(Errorf("preference %q does not hold JSON", std::string(key)));
  return std::optional<Json>(std::move(j));
}

}  // namespace

void upgradeStoredConfigJson(Json& stored) {
  if (!stored.is_object()) return;
  auto ac = stored.find("accessControl");
  if (ac == stored.end() || !ac->is_object()) return;
  Json access = *ac;
  auto flag = stored.find("isAccessControl");
  // Replaces any "enable" already in the object; without the old switch it becomes null.
  access["enable"] = flag != stored.end() ? *flag : Json();
  // Edits go to a copy, so the early return below leaves the caller's JSON untouched.
  Json upgraded = stored;
  upgraded["accessControl"] = access;
  auto vpn = upgraded.find("vpnProps");
  if (vpn != upgraded.end() && !vpn->is_null()) {
    if (!vpn->is_object()) return;  // a failed repair changes nothing
    (*vpn)["accessControl"] = std::move(access);
  }
  stored = std::move(upgraded);
}

Result<std::optional<Config>> readConfig(const PreferenceStore& store, const JsonContext& ctx) {
  auto json = ReadJson(store, kConfigPreference);
  if (!json) return Unexpected(json.error());
  if (!*json) return std::optional<Config>{};
  // The repair has to come before fromJson, which reads the access control from within vpnProps.
  upgradeStoredConfigJson(**json);
  auto config = Config::fromJson(**json, ctx);
  if (!config) return Unexpected(config.error());
  return std::optional<Config>(std::move(*config));
}

Result<std::optional<VorneConfig>> readLegacyVorneConfig(const PreferenceStore& store) {
  auto json = ReadJson(store, kLegacyVorneConfigPreference);
  if (!json) return Unexpected(json.error());
  if (!*json) return std::optional<VorneConfig>{};
  auto config = VorneConfig::fromJson(**json);
  if (!config) return Unexpected(config.error());
  return std::optional<VorneConfig>(std::move(*config));
}

bool saveConfig(PreferenceStore& store, const Config& config, const JsonContext& ctx) {
  return store.Write(kConfigPreference, config.toJson(ctx).dump());
}

Result<void> loadConfig(PreferenceStore& store, StateHolder& holder, const JsonContext& ctx) {
  auto stored = readConfig(store, ctx);
  if (!stored) return Unexpected(stored.error());
  const Config& base = *stored ? **stored : defaultConfig();
  holder.SetConfig(copyWith(base, [](Config& c) {
    c.vpnProps.ipv6 = true;
    c.patchVorneConfig.ipv6 = true;
  }));

  auto legacy = readLegacyVorneConfig(store);
  if (!legacy) return Unexpected(legacy.error());
  // Without older settings the load stops here, and the forced IPv6 switches live in the holder
  // only.
  if (!*legacy) return {};
  // Taken as stored: the IPv6 forcing above does not apply to it.
  Config migrated = copyWith(holder.config(), [&](Config& c) { c.patchVorneConfig = **legacy; });
  holder.SetConfig(migrated);
  store.Remove(kLegacyVorneConfigPreference);
  saveConfig(store, migrated, ctx);
  return {};
}

}  // namespace veyra::app::model
