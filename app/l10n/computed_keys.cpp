/*
 * Derives a catalogue key from an enum value, description or locale and looks it up in the current
 * locale. The key doubles as the default, so a value without a text shows its bare key. Only an
 * absent locale goes through an accessor.
 */
#include "app/l10n/computed_keys.h"

#include "app/l10n/app_localizations.h"

namespace veyra::app::l10n {
namespace {

template <model::ModelEnum E>
std::string ValueText(E value) {
  std::string_view key = model::ValueName(value);
  return localizedText(key, key);
}

}  // namespace

std::string ModeText(model::Mode mode) { return ValueText(mode); }
std::string ProxyCardTypeText(model::ProxyCardType type) { return ValueText(type); }
std::string ProxiesTypeText(model::ProxiesType type) { return ValueText(type); }
std::string PageLabelText(model::PageLabel label) { return ValueText(label); }

std::string NavigationDescriptionText(std::string_view description) {
  return localizedText(description, description);
}

std::string RouteModeText(model::RouteMode mode) {
  // RouteMode::config, for example, looks up routeMode_config.
  std::string key = "routeMode_";
  key += model::ValueName(mode);
  return localizedText(key, key);
}

std::string LocaleText(const std::optional<Locale>& locale) {
  // A temporary is enough because the object holds nothing, and it works before the first load,
  // when the current object is null.
  if (!locale) return std::string(AppLocalizations().defaultText());
  std::string key = LocaleName(*locale);
  return localizedText(key, key);
}

}  // namespace veyra::app::l10n
