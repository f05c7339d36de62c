/*
 * Checks the generated message tables for matching keys, usable texts and exact lookup. The
 * English table supplies the reference key list, and the other tables are compared with it.
 * Selected rows then pin the wording, so a deliberate change to one of those texts in the
 * catalogue needs the same change here.
 */
#include "app/l10n/message_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace veyra::app::l10n {
namespace {

// Must stay in the order of kTableNames, because the tests pair the two arrays by index. Filling
// this array builds all four tables.
const MessageTable* const kTables[] = {&enMessages(), &jaMessages(), &ruMessages(),
                                       &zhCNMessages()};

TEST(MessageTableTest, FourTablesHoldTheSame354KeysAndNoEmptyText) {
  const auto keys = enMessages().Keys();
  // Adding or removing a message changes this count, which the test's name repeats. The test stops
  // here on a mismatch, as the later checks use this list as their reference.
  ASSERT_EQ(keys.size(), 354u);
  for (std::size_t i = 0; i < kTableNames.size(); ++i) {
    SCOPED_TRACE(std::string(kTableNames[i]));
    EXPECT_EQ(kTables[i]->Keys(), keys);
    // The generated entries are in ascending key order, one per key.
    auto entries = TableEntries(kTableNames[i]);
    // Keys come from a map, which drops duplicates, so an equal count shows that no key was given
    // twice in the entries.
    EXPECT_EQ(entries.size(), keys.size());
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](auto& a, auto& b) { return a.key < b.key; }));
    for (std::string_view key : keys) {
      // A missing key becomes an empty text here, so the next check fails alike for missing, empty
      // and all-space texts.
      std::string_view text = kTables[i]->Find(key).value_or("");
      EXPECT_NE(text.find_first_not_of(' '), std::string_view::npos) << key;
      // Texts must be single lines without braces.
      EXPECT_EQ(text.find_first_of("\n\r{}"), std::string_view::npos) << key;
    }
  }
}

// Compares whole texts, spaces included: " Ago" begins with a space, while its Japanese and
// Chinese counterparts do not. Different keys may share a text, as expand and standard do in all
// four languages, so a text cannot be traced back to one key.
TEST(MessageTableTest, RowsGivenInAllFourLanguages) {
  struct Row {
    std::string_view key, en, ja, ru, zh;
  } rows[] = {
      {"tip", "tip", "ヒント", "подсказка", "提示"},
      {"ago", " Ago", "前", " назад", "前"},
      {"entries", " entries", " エントリ", " записей", "个条目"},
      {"expand", "Standard", "標準", "Стандартный", "标准"},
      {"standard", "Standard", "標準", "Стандартный", "标准"},
      {"shrink", "Shrink", "縮小", "Сжать", "紧凑"},
      {"tight", "Tight", "密", "Плотный", "紧凑"},
      {"min", "Min", "最小化", "Мин", "最小"},
      {"more", "More", "詳細", "Еще", "更多"},
      {"general", "General", "一般", "Общие", "基础"},
      {"proxies", "Proxies", "プロキシ", "Прокси", "节点选择"},
      {"profiles", "Profiles", "プロファイル一覧", "Профили", "配置"},
      {"userPanel", "User Panel", "ユーザーパネル", "Панель пользователя", "个人中心"},
      {"stop", "Stop", "停止", "Стоп", "暂停"},
      {"tun", "TUN", "TUN", "TUN", "虚拟网卡"},
      {"testUrl", "Test url", "URLテスト", "Тест URL", "测速链接"},
      {"trafficUsage", "Traffic usage", "トラフィック使用量", "Использование трафика", "流量统计"},
      {"systemProxyDesc", "Attach HTTP proxy to VpnService", "HTTPプロキシをVpnServiceに接続",
       "Прикрепить HTTP-прокси к VpnService", "设置系统代理"},
      {"noIcon", "None", "なし", "Нет иконки", "无图标"},
      {"autoLaunch", "Auto launch", "自動起動", "Автозапуск", "自启动"},
      {"autoRun", "AutoRun", "自動実行", "Автозапуск", "自动运行"},
      {"externalControllerDesc", "Once enabled, the Vorne kernel can be controlled on port 9090",
       "有効化するとVorneコアをポート9090で制御可能",
       "При включении ядро Vorne можно контролировать на порту 9090",
       "开启后将可以通过9090端口控制Vorne内核"},
      {"en", "English", "英語", "Английский", "英语"},
      {"ja", "Japanese", "日本語", "Японский", "日语"},
      {"ru", "Russian", "ロシア語", "Русский", "俄语"},
      {"zh_CN", "Simplified Chinese", "簡体字中国語", "Упрощенный китайский", "中文简体"},
  };
  for (const Row& r : rows) {
    // Find returns an optional, so a missing key fails the comparison with a plain text instead of
    // being dereferenced.
    EXPECT_EQ(enMessages().Find(r.key), r.en) << r.key;
    EXPECT_EQ(jaMessages().Find(r.key), r.ja) << r.key;
    EXPECT_EQ(ruMessages().Find(r.key), r.ru) << r.key;
    EXPECT_EQ(zhCNMessages().Find(r.key), r.zh) << r.key;
  }
  // The Chinese text of profiles is that of profile.
  EXPECT_EQ(zhCNMessages().Find("profile"), zhCNMessages().Find("profiles"));
}

// Pins English texts whose spelling, spacing or capitals might look like slips, such as "LogLevel"
// or the comma without a space in themeDesc. Tidying one of them in the catalogue fails this test.
TEST(MessageTableTest, EnglishTextsAsWritten) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"logLevel", "LogLevel"},
      {"allowLan", "AllowLan"},
      {"themeDesc", "Set dark mode,adjust the color"},
      {"notSelectedTip", "The current proxy group cannot be selected."},
      {"preferH3Desc", "Prioritize the use of DOH's http/3"},
      {"tunDesc", "only effective in administrator mode"},
      {"routeMode_bypassPrivate", "Bypass private route address"},
      {"defaultText", "Default"},
  };
  for (auto [key, text] : texts) EXPECT_EQ(enMessages().Find(key), text) << key;
  // Lookup is case-sensitive: tip is a key, Tip is not.
  EXPECT_EQ(enMessages().Find("Tip"), std::nullopt);
  EXPECT_EQ(enMessages().Find(""), std::nullopt);
}

TEST(MessageTableTest, FindMessageTableTakesExactNamesOnly) {
  // Compares addresses, so both ways to a table must lead to the same object and not to an equal
  // copy.
  for (std::size_t i = 0; i < kTableNames.size(); ++i)
    EXPECT_EQ(findMessageTable(kTableNames[i]), kTables[i]);
  // No normalising happens at this level. Names such as zh-CN or en_US have to pass through
  // MatchLocaleName first, which turns them into zh_CN and en.
  for (std::string_view name : {"en_US", "zh-CN", "zh_cn", "zh", "EN", "de", ""})
    EXPECT_EQ(findMessageTable(name), nullptr) << name;
  EXPECT_TRUE(TableEntries("de").empty());
}

}  // namespace
}  // namespace veyra::app::l10n
