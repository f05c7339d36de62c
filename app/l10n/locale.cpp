/*
 * Turns locales into names and matches given names against a set of table names. LocaleName
 * replaces deprecated codes and then joins the parts. MatchLocaleName tries ever looser forms of a
 * name, both derived ones resting on LocaleNameSeparator for the split. localeFromString goes from
 * text to a locale and splits at underscores only, not at hyphens.
 */
#include "app/l10n/locale.h"

#include <algorithm>
#include <vector>

#include "app/l10n/deprecated_subtags.h"

namespace veyra::app::l10n {
namespace {

// ASCII only: locale names from outside may hold any bytes, and the C library's case mapping
// depends on the process locale.
char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSeparator(char c) { return c == '-' || c == '_'; }

std::optional<std::string_view> Find(std::span<const std::string_view> names,
                                     std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return *it;
}

}  // namespace

std::string_view CurrentLanguageCode(std::string_view languageCode) {
  // Without an alias the result views the argument itself, so it must not outlive the text passed
  // in.
  return PreferredLanguageSubtag(languageCode).value_or(languageCode);
}

std::string_view CurrentCountryCode(std::string_view countryCode) {
  return PreferredRegionSubtag(countryCode).value_or(countryCode);
}

std::string LocaleName(const Locale& locale) {
  std::string name(CurrentLanguageCode(locale.languageCode));
  // Must come before the script is appended: an empty country drops the script too, while a
  // missing country keeps it (sr_Latn).
  if (locale.countryCode && locale.countryCode->empty()) return name;
  if (locale.scriptCode) name.append("_").append(*locale.scriptCode);
  if (locale.countryCode) name.append("_").append(CurrentCountryCode(*locale.countryCode));
  return name;
}

std::optional<std::size_t> LocaleNameSeparator(std::string_view name) {
  if (name.size() > 2 && IsSeparator(name[2])) return 2;
  if (name.size() > 3 && IsSeparator(name[3])) return 3;
  return std::nullopt;
}

std::string CanonicalLocaleName(std::string_view name) {
  auto sep = LocaleNameSeparator(name);
  if (name.size() < 5 || !sep) return std::string(name);
  std::string out(name.substr(0, *sep));
  out += '_';
  std::string_view rest = name.substr(*sep + 1);
  // A short rest is taken for a country code: zh-cn has the rest "cn" and becomes zh_CN. The rest
  // of zh-hans has four characters, so only the separator changes, giving zh_hans.
  if (rest.size() <= 3) {
    for (char c : rest) out += ToUpper(c);
  } else {
    out += rest;
  }
  return out;
}

std::optional<std::string> LanguagePart(std::string_view name) {
  std::string_view part;
  if (auto sep = LocaleNameSeparator(name)) {
    part = name.substr(0, *sep);
  } else if (name.size() == 2 || name.size() == 3) {
    part = name;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (char c : part) out += ToLower(c);
  return out;
}

std::optional<std::string_view> MatchLocaleName(std::string_view name,
                                                std::span<const std::string_view> names) {
  if (auto m = Find(names, name)) return m;
  // Find returns the element of names, not its argument, so the temporary canonical string may die
  // here.
  if (auto m = Find(names, CanonicalLocaleName(name))) return m;
  if (auto part = LanguagePart(name)) return Find(names, *part);
  return std::nullopt;
}

std::optional<Locale> localeFromString(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text->find('_', start);
    // A trailing underscore yields an empty last part: "en_" becomes language "en" with a present
    // but empty country.
    parts.push_back(text->substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  switch (parts.size()) {
    case 1:
      return Locale{parts[0], std::nullopt, std::nullopt};
    case 2:
      // With two parts the second is taken as the country, never as a script.
      return Locale{parts[0], std::nullopt, parts[1]};
    case 3:
      return Locale{parts[0], parts[1], parts[2]};
    default:
      return std::nullopt;
  }
}

}  // namespace veyra::app::l10n
