// The catalogue object through which screens read their texts, the load that makes it current,
// and the localisation source the app root hands to the UI toolkit.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app/l10n/catalogue.h"
#include "app/l10n/locale.h"

namespace veyra::app::l10n {

// Holds nothing: each accessor looks its key up in the current locale at the moment of the
// call, with the key's English text as the default. Keys that are C++ keywords end in "_".
class AppLocalizations {
 public:
#include "app/l10n/app_localizations_accessors.inc"

 private:
  static std::string_view Text(std::string_view key, std::string_view englishText) {
    return LookupText(key, englishText);
  }
};

// Sets the current locale name to the canonical name of `locale` (whether or not a table serves
// it), registers the table that serves it, and makes a new AppLocalizations the current one.
std::shared_ptr<const AppLocalizations> loadAppLocalizations(const Locale& locale);

// The object made by the last load; null before the first.
std::shared_ptr<const AppLocalizations> CurrentAppLocalizations();

// "en", "ja", "ru" and zh_CN (language "zh", country "CN"), in this order.
std::span<const Locale> SupportedLocales();

// True when the current form of the language code is one of the supported languages; script
// and country are not looked at (zh_TW is supported, though no table serves it).
bool isSupported(const Locale& locale);

class AppLocalizationsDelegate {
 public:
  bool isSupported(const Locale& locale) const { return l10n::isSupported(locale); }
  std::shared_ptr<const AppLocalizations> load(const Locale& locale) const {
    return loadAppLocalizations(locale);
  }
};

}  // namespace veyra::app::l10n
