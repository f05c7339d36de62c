// Loading and saving the settings record through the platform's key-value preference store:
// the older stored layouts are repaired on the way in, and the IPv6 switches are forced on at
// every load. The App core supplies the platform's store; tests use the in-memory one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/app_settings.h"
#include "app/model/record.h"
#include "app/model/state_providers.h"
#include "app/model/vorne_config.h"

namespace veyra::app::model {

inline constexpr std::string_view kConfigPreference = "config";
// Older layout: the engine settings stored alone; read once, moved into the settings, removed.
inline constexpr std::string_view kLegacyVorneConfigPreference = "vorne_config";

class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;
  // The text stored under `key`, or none.
  virtual std::optional<std::string> Read(std::string_view key) const = 0;
  // Stores `text` under `key`; false when the store refused it.
  virtual bool Write(std::string_view key, std::string_view text) = 0;
  virtual void Remove(std::string_view key) = 0;
};

class InMemoryPreferenceStore final : public PreferenceStore {
 public:
  std::optional<std::string> Read(std::string_view key) const override {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  bool Write(std::string_view key, std::string_view text) override {
    values_[std::string(key)] = std::string(text);
    return true;
  }
  void Remove(std::string_view key) override {
    auto it = values_.find(key);
    if (it != values_.end()) values_.erase(it);
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Older settings kept the access control at the top level, its switch beside it as
// "isAccessControl": the switch goes into the object and the object into "vpnProps". A layout
// that does not allow this is left exactly as it was.
void upgradeStoredConfigJson(Json& stored);

// The stored settings, repaired and read; none when nothing is stored. A text that is not JSON
// or does not read as a Config fails.
Result<std::optional<Config>> readConfig(const PreferenceStore& store, const JsonContext& ctx = {});
// The older engine settings, read as they were stored; none when absent.
Result<std::optional<VorneConfig>> readLegacyVorneConfig(const PreferenceStore& store);
bool saveConfig(PreferenceStore& store, const Config& config, const JsonContext& ctx = {});

// The start-up load: the stored settings (defaultConfig when none) with IPv6 on in vpnProps and
// patchVorneConfig become the holder's Config; then older engine settings, when stored, replace
// patchVorneConfig as they were stored, are removed and the result is saved. A stored text that
// cannot be read fails the load; the caller decides what follows.
Result<void> loadConfig(PreferenceStore& store, StateHolder& holder, const JsonContext& ctx = {});

}  // namespace veyra::app::model
