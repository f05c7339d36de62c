/*
 * Switches the app's language and publishes the catalogue object that goes with it. A load
 * registers the table and sets the locale name before it replaces the shared object, so whoever
 * receives the object reads texts of the new locale.
 */
#include "app/l10n/app_localizations.h"

#include <vector>

#include "app/l10n/message_table.h"

namespace veyra::app::l10n {
namespace {

std::shared_ptr<const AppLocalizations>& Current() {
  static std::shared_ptr<const AppLocalizations> current;
  return current;
}

}  // namespace

std::shared_ptr<const AppLocalizations> loadAppLocalizations(const Locale& locale) {
  std::string name = CanonicalLocaleName(LocaleName(locale));
  // Has to run before name is moved from. The result is ignored because without a table the
  // lookups give their defaults.
  loadMessageCatalog(name);
  SetCurrentLocaleName(std::move(name));
  Current() = std::make_shared<const AppLocalizations>();
  return Current();
}

std::shared_ptr<const AppLocalizations> CurrentAppLocalizations() { return Current(); }

std::span<const Locale> SupportedLocales() {
  static const std::vector<Locale> locales = {
      {"en", std::nullopt, std::nullopt},
      {"ja", std::nullopt, std::nullopt},
      {"ru", std::nullopt, std::nullopt},
      {"zh", std::nullopt, "CN"},
  };
  return locales;
}

bool isSupported(const Locale& locale) {
  std::string_view language = CurrentLanguageCode(locale.languageCode);
  for (const Locale& supported : SupportedLocales())
    if (supported.languageCode == language) return true;
  return false;
}

}  // namespace veyra::app::l10n
