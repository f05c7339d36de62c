/*
 * Checks the text catalogue through real loads: which table serves a locale, what lookups give
 * when none does, and how the registry and the current object change. The state is shared by the
 * whole process, so the tests load the locale they need before looking up a text, and registry
 * checks compare against a snapshot.
 */
#include "app/l10n/app_localizations.h"

#include <gtest/gtest.h>

#include "app/l10n/computed_keys.h"

namespace veyra::app::l10n {
namespace {

using model::Mode;
using model::PageLabel;
using model::RouteMode;

// The registry only grows within the process, so tests compare it before and after.
class CatalogueTest : public ::testing::Test {
 protected:
  static std::shared_ptr<const AppLocalizations> Load(std::string language,
                                                      std::optional<std::string> script = {},
                                                      std::optional<std::string> country = {}) {
    return loadAppLocalizations({std::move(language), std::move(script), std::move(country)});
  }
};

TEST_F(CatalogueTest, EachLanguageGivesItsTexts) {
  struct Case {
    Locale locale;
    std::string_view tip, entries, ago, rule;
  } cases[] = {
      {{"en", {}, {}}, "tip", " entries", " Ago", "Rule"},
      {{"ja", {}, {}}, "ヒント", " エントリ", "前", "ルール"},
      {{"ru", {}, {}}, "подсказка", " записей", " назад", "Правило"},
      {{"zh", {}, "CN"}, "提示", "个条目", "前", "规则"},
  };
  for (const Case& c : cases) {
    auto l10n = loadAppLocalizations(c.locale);
    ASSERT_NE(l10n, nullptr);
    EXPECT_EQ(l10n->tip(), c.tip);
    // The accessor and a direct lookup of its key must agree.
    EXPECT_EQ(localizedText("tip", "tip"), c.tip);
    EXPECT_EQ(l10n->entries(), c.entries);
    EXPECT_EQ(l10n->ago(), c.ago);
    // Covers the path where the key is computed from the enum value's name.
    EXPECT_EQ(ModeText(Mode::rule), c.rule);
  }
}

// The current name is the canonical form of the request, not the name of the table that serves it.
// So en-us becomes en_US although the en table supplies the text, and an empty country is dropped.
// The codes iw and BU are replaced by he and MM, yet no table serves the resulting names.
TEST_F(CatalogueTest, CurrentNameIsTheNameAskedFor) {
  struct Case {
    Locale locale;
    std::string current;
    std::string_view proxies;  // looked up with a default no table has
  } cases[] = {
      {{"zh-cn", {}, {}}, "zh_CN", "节点选择"},
      {{"en", {}, "US"}, "en_US", "Proxies"},  // served by en
      {{"en-us", {}, {}}, "en_US", "Proxies"},
      {{"en", {}, ""}, "en", "Proxies"},
      {{"zh", "Hans", "CN"}, "zh_Hans_CN", "-"},
      {{"iw", {}, "IL"}, "he_IL", "-"},
      {{"my", {}, "BU"}, "my_MM", "-"},
      {{"ru", {}, "RU"}, "ru_RU", "Прокси"},
      {{"ja", {}, "JP"}, "ja_JP", "プロキシ"},
  };
  for (const Case& c : cases) {
    loadAppLocalizations(c.locale);
    EXPECT_EQ(CurrentLocaleName(), c.current);
    EXPECT_EQ(localizedText("proxies", "-"), c.proxies) << c.current;
  }
}

// Support is decided by language alone, while a table must match the whole name or the bare
// language. For zh_TW neither zh_TW nor zh names a table, so the locale is supported and still
// untranslated, even if an earlier test registered zh_CN.
TEST_F(CatalogueTest, UnservedChineseShowsEnglishAndBareKeys) {
  for (Locale locale : {Locale{"zh", {}, "TW"}, Locale{"zh", {}, {}}, Locale{"zh", "Hans", "CN"}}) {
    SCOPED_TRACE(LocaleName(locale));
    EXPECT_TRUE(isSupported(locale));
    EXPECT_TRUE(AppLocalizationsDelegate().isSupported(locale));
    auto l10n = AppLocalizationsDelegate().load(locale);
    // The delegate must hand back the very object it made current.
    EXPECT_EQ(l10n, CurrentAppLocalizations());
    EXPECT_EQ(localizedText("rule", "rule"), "rule");
    EXPECT_EQ(ModeText(Mode::rule), "rule");
    EXPECT_EQ(PageLabelText(PageLabel::userPanel), "userPanel");
    EXPECT_EQ(RouteModeText(RouteMode::config), "routeMode_config");
    EXPECT_EQ(RouteModeText(RouteMode::bypassPrivate), "routeMode_bypassPrivate");
    EXPECT_EQ(l10n->tip(), "tip");
    // The accessor brings the English text as its default, whereas the computed-key helpers above
    // fall back to the key itself.
    EXPECT_EQ(l10n->proxies(), "Proxies");
    EXPECT_EQ(localizedText("tip", "X"), "X");  // no table: the default, whatever it is
  }
}

TEST_F(CatalogueTest, UnsupportedLocaleLeavesTheRegistry) {
  Load("ja");
  // Taken after the load, since ja may or may not have been registered by an earlier test.
  auto before = RegisteredTableNames();
  EXPECT_FALSE(isSupported({"de", {}, "DE"}));
  // The old code iw is first turned into he, which is not in the supported list either.
  EXPECT_FALSE(isSupported({"iw", {}, "IL"}));
  EXPECT_FALSE(loadMessageCatalog("de_DE"));
  auto l10n = Load("de", {}, "DE");
  EXPECT_EQ(RegisteredTableNames(), before);
  // The name changes although nothing was registered. That drops the match to the Japanese table,
  // so the English defaults below come through.
  EXPECT_EQ(CurrentLocaleName(), "de_DE");
  EXPECT_EQ(l10n->cancel(), "Cancel");
  EXPECT_EQ(ModeText(Mode::global), "global");
  EXPECT_EQ(LocaleText(std::nullopt), "Default");
}

TEST_F(CatalogueTest, LoadingTwiceRegistersNothingNewButReplacesTheObject) {
  auto first = Load("ru");
  auto registered = RegisteredTableNames();
  EXPECT_NE(std::find(registered.begin(), registered.end(), "ru"), registered.end());
  auto second = Load("ru");
  EXPECT_EQ(RegisteredTableNames(), registered);
  // Since first is still held, its address cannot be reused, and differing pointers prove that a
  // new object was made.
  EXPECT_NE(first, second);
  EXPECT_EQ(CurrentAppLocalizations(), second);
  // The name becomes ru_RU and is served by ru through its language part, so the call succeeds
  // without adding an entry.
  EXPECT_TRUE(loadMessageCatalog("ru-ru"));
  EXPECT_EQ(RegisteredTableNames(), registered);
}

TEST_F(CatalogueTest, MissingAndEmptyKeys) {
  Load("ja");
  EXPECT_EQ(localizedText("noSuchKey", "Fallback"), "Fallback");
  EXPECT_EQ(localizedText("", "tip"), "ヒント");  // the default serves as the key
  EXPECT_EQ(localizedText("", ""), "");
  // The literal converts to a string_view that ends at its first zero byte, so the key is the
  // single byte 0xFF.
  EXPECT_EQ(localizedText("\xff\x00 junk", "x"), "x");
  EXPECT_EQ(NavigationDescriptionText("logsDesc"), "ログ取得の記録");
  EXPECT_EQ(NavigationDescriptionText("unknownDesc"), "unknownDesc");
}

TEST_F(CatalogueTest, ComputedKeysFollowTheCurrentLocale) {
  auto l10n = Load("ru");
  EXPECT_EQ(ProxyCardTypeText(model::ProxyCardType::expand), "Стандартный");
  // Comparing with the accessor shows that both ways reach the same text without repeating it
  // here.
  EXPECT_EQ(ProxiesTypeText(model::ProxiesType::list), l10n->list());
  EXPECT_EQ(PageLabelText(PageLabel::userPanel), "Панель пользователя");
  EXPECT_EQ(RouteModeText(RouteMode::config), l10n->routeMode_config());
  // The locale given is the one being named; the language of the answer is the current one, here
  // Russian.
  EXPECT_EQ(LocaleText(Locale{"zh", {}, "CN"}), "Упрощенный китайский");
  EXPECT_EQ(LocaleText(std::nullopt), l10n->defaultText());
  // The object holds nothing: an older one follows the new locale as well.
  Load("zh", {}, "CN");
  EXPECT_EQ(l10n->proxies(), "节点选择");
  EXPECT_EQ(l10n->auto_(), "自动");
  EXPECT_EQ(LocaleText(Locale{"ja", {}, {}}), "日语");
  Load("ja");
  // Still the object from the Russian load, now read under a third locale.
  EXPECT_EQ(l10n->delete_(), "削除");
}

}  // namespace
}  // namespace veyra::app::l10n
