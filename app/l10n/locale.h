// Locales and locale names: the name a locale gives, a name's canonical form and language part,
// and the matching of a name against a set of table names.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veyra::app::l10n {

struct Locale {
  std::string languageCode;
  std::optional<std::string> scriptCode;
  std::optional<std::string> countryCode;  // present but empty: the name is the language alone

  bool operator==(const Locale&) const = default;
};

// The codes in their current form: a deprecated registry subtag becomes its preferred value.
std::string_view CurrentLanguageCode(std::string_view languageCode);
std::string_view CurrentCountryCode(std::string_view countryCode);

// "zh_CN", "zh_Hans_CN", "en": current codes joined by "_".
std::string LocaleName(const Locale& locale);

// Position of the "-" or "_" after a two- or three-letter language; none without one.
std::optional<std::size_t> LocaleNameSeparator(std::string_view name);

// zh-cn becomes zh_CN, en-us en_US; names under five characters or without a separator, and
// rests of more than three characters (zh_Hans_CN), keep their letters as they are.
std::string CanonicalLocaleName(std::string_view name);

// The lower-case text before the separator, or a whole name of two or three characters.
std::optional<std::string> LanguagePart(std::string_view name);

// The first of the name, its canonical form and its language part that is one of `names`;
// the result views the matching element of `names`.
std::optional<std::string_view> MatchLocaleName(std::string_view name,
                                                std::span<const std::string_view> names);

// "en" -> language; "zh_CN" -> language and country; "zh_Hans_CN" -> language, script and
// country; no text, an empty one or any other count of parts -> none (the system's language).
std::optional<Locale> localeFromString(const std::optional<std::string>& text);

}  // namespace veyra::app::l10n
