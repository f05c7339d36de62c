/*
 * Checks locale names, their canonical forms, the matching against the real table names and the
 * deprecated subtag tables. Most tests walk a list of rows, each an input with its expected
 * result, and print the input or name when a row fails. The matching test uses kTableNames, so a
 * new table name can change which rows should find a match.
 */
#include "app/l10n/locale.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/l10n/deprecated_subtags.h"
#include "app/l10n/message_table.h"

namespace veyra::app::l10n {
namespace {

// Covers both the joining of parts and the replacement of codes. In the row iw with IL only the
// language has an alias, so he_IL comes out; in my with BU only the country has one, giving my_MM.
TEST(LocaleTest, NameTakesCurrentCodes) {
  struct Case {
    Locale locale;
    std::string name;
  } cases[] = {
      {{"en", std::nullopt, std::nullopt}, "en"},
      {{"en", std::nullopt, ""}, "en"},  // present but empty country: the language alone
      {{"zh", "Hant", ""}, "zh"},        // ... and the script goes with it
      {{"en", std::nullopt, "US"}, "en_US"},
      {{"zh", "Hans", "CN"}, "zh_Hans_CN"},
      {{"sr", "Latn", std::nullopt}, "sr_Latn"},
      {{"iw", std::nullopt, "IL"}, "he_IL"},
      {{"my", std::nullopt, "BU"}, "my_MM"},
      {{"in", std::nullopt, "ID"}, "id_ID"},
      {{"mo", std::nullopt, "MD"}, "ro_MD"},
      {{"de", std::nullopt, "DD"}, "de_DE"},
      {{"fr", std::nullopt, "FX"}, "fr_FR"},
      {{"aam", std::nullopt, std::nullopt}, "aas"},  // a three-letter alias
      {{"IW", std::nullopt, "bu"}, "IW_bu"},         // the registry's own case only
  };
  for (const auto& c : cases) EXPECT_EQ(LocaleName(c.locale), c.name) << c.name;
}

// Runs both functions over the same names, since they share the search for the separator. "-----"
// has a separator at index 2, so it splits into "--" and "--" and the canonical form joins them
// with an underscore. The row of high bytes shows that only ASCII letters change case. ZH-tw keeps
// its upper-case language in the canonical form, while the language part is lowered.
TEST(LocaleTest, CanonicalFormAndLanguagePart) {
  struct Case {
    std::string_view name;
    std::string_view canonical;
    std::optional<std::string> language;
  } cases[] = {
      {"zh-cn", "zh_CN", "zh"},
      {"en-us", "en_US", "en"},
      {"en_US", "en_US", "en"},
      {"zh_Hans_CN", "zh_Hans_CN", "zh"},  // a rest of more than three letters keeps its case
      {"zh-hans", "zh_hans", "zh"},
      {"ast-es", "ast_ES", "ast"},  // separator as fourth character
      {"ZH-tw", "ZH_TW", "zh"},
      {"en", "en", "en"},
      {"ast", "ast", "ast"},
      {"en-u", "en-u", "en"},  // under five characters: its own canonical form
      {"english", "english", std::nullopt},
      {"e", "e", std::nullopt},
      {"", "", std::nullopt},
      {"-----", "--_--", "--"},
      {"\xff\xfe_\x80\x81", "\xff\xfe_\x80\x81", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalLocaleName(c.name), c.canonical) << c.name;
    EXPECT_EQ(LanguagePart(c.name), c.language) << c.name;
  }
}

// The rows reach each stage of the match. "en" is found as given, zh-cn by its canonical form, and
// EN only by its lower-cased language part. zh_TW falls back to "zh", which is no table name, so
// Chinese without the exact country finds nothing.
TEST(LocaleTest, MatchesOnlyNameCanonicalFormOrLanguagePart) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> table;
  } cases[] = {
      {"en", "en"},
      {"en_US", "en"},
      {"en-us", "en"},
      {"EN", "en"},
      {"ja_JP", "ja"},
      {"ru-RU", "ru"},
      {"zh_CN", "zh_CN"},
      {"zh-cn", "zh_CN"},
      {"zh", std::nullopt},
      {"zh_TW", std::nullopt},
      {"zh_Hans_CN", std::nullopt},
      {"de_DE", std::nullopt},
      {"english", std::nullopt},
      {"", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = MatchLocaleName(c.name, kTableNames);
    EXPECT_EQ(m, c.table) << c.name;
    // The result views the set's element, not a temporary form of the name.
    if (m) {
      EXPECT_NE(std::find(kTableNames.begin(), kTableNames.end(), *m), kTableNames.end());
    }
  }
}

// Four parts give no locale, just as empty or absent text does; the last two rows keep those two
// cases apart.
TEST(LocaleTest, FromStringSplitsAtUnderscores) {
  struct Row {
    std::optional<std::string> text;
    std::optional<Locale> locale;
  } rows[] = {
      {"zh_Hans_CN", Locale{"zh", "Hans", "CN"}},
      {"zh_CN", Locale{"zh", std::nullopt, "CN"}},
      {"en", Locale{"en", std::nullopt, std::nullopt}},
      {"a_b_c_d", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(localeFromString(r.text), r.locale) << r.text.value_or("none");
}

TEST(DeprecatedSubtagsTest, TablesAreSortedAndHoldTheRegistrysAliases) {
  for (auto table : {DeprecatedLanguageSubtags(), DeprecatedRegionSubtags()}) {
    ASSERT_FALSE(table.empty());
    // The binary search behind both lookup functions depends on this order.
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](auto& a, auto& b) { return a.subtag < b.subtag; }));
    // An alias equal to its preferred value would replace a code with itself.
    for (const SubtagAlias& a : table) EXPECT_NE(a.subtag, a.preferred);
  }
  const std::pair<std::string_view, std::string_view> languages[] = {
      {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
  for (auto [from, to] : languages) EXPECT_EQ(PreferredLanguageSubtag(from), to) << from;
  const std::pair<std::string_view, std::string_view> regions[] = {
      {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
  for (auto [from, to] : regions) EXPECT_EQ(PreferredRegionSubtag(from), to) << from;
  // Three-letter aliases are there too; current subtags are not.
  EXPECT_GT(std::count_if(DeprecatedLanguageSubtags().begin(), DeprecatedLanguageSubtags().end(),
                          [](auto& a) { return a.subtag.size() == 3; }),
            50);
  // The codes he and aas are the preferred values of iw and aam, so a code that was replaced once
  // is not replaced again. The empty subtag has no alias either.
  for (std::string_view current : {"en", "he", "zh", "ja", "aas", ""})
    EXPECT_EQ(PreferredLanguageSubtag(current), std::nullopt) << current;
  // MM is what BU turns into, and it has no alias of its own.
  EXPECT_EQ(PreferredRegionSubtag("MM"), std::nullopt);
}

}  // namespace
}  // namespace veyra::app::l10n
