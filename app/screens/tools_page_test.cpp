// The common-sites list against the official site's state, and the data file's entries.
#include "app/screens/tools_page.h"

#include <gtest/gtest.h>

#include <QUrl>

#include "app/screens/widgets/icon_sources.h"
#include "app/screens/widgets/links.h"

namespace veyra::app::screens {
namespace {

QStringList Titles(const QVariantList& tiles) {
  QStringList titles;
  for (const auto& t : tiles) titles << t.toMap().value("title").toString();
  return titles;
}

TEST(CommonSites, TheOfficialSiteFollowsTheServiceConfiguration) {
  const QVariantList& entries = commonSiteEntries();
  ASSERT_EQ(entries.size(), 10);
  struct Case {
    const char* name;
    OfficialSite site;
    int tiles;
    const char* firstUrl;
  } cases[] = {
      {"not loaded: shown, no link", {}, 10, ""},
      {"switch unset", {"https://panel.example/", std::nullopt}, 10, "https://panel.example/"},
      {"switch on", {"https://panel.example/", true}, 10, "https://panel.example/"},
      {"switch off", {"https://panel.example/", false}, 9, "https://www.youtube.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QVariantList tiles = commonSites(entries, c.site);
    ASSERT_EQ(tiles.size(), c.tiles);
    EXPECT_EQ(tiles.front().toMap().value("url").toString(), QString::fromLatin1(c.firstUrl));
    if (c.tiles == 9) EXPECT_EQ(Titles(tiles).front(), "YouTube");
  }
}

// Every entry but the official site links to an http(s) site; sites 2 to 8 carry an inline
// SVG the icon builder accepts (nothing fetched), 1, 9 and 10 an icon.
TEST(CommonSites, EntriesOpenWebLinksAndCarryTheirOwnPictures) {
  const QVariantList tiles = commonSites(commonSiteEntries(), {"https://panel.example/", true});
  for (int i = 0; i < tiles.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const QVariantMap t = tiles[i].toMap();
    EXPECT_TRUE(isWebLink(QUrl(t.value("url").toString())));
    EXPECT_FALSE(t.value("description").toString().isEmpty());
    const bool pictured = i >= 1 && i <= 7;
    if (pictured) {
      EXPECT_EQ(buildSiteIcon(t.value("image").toString()).kind, IconSource::Kind::Image);
      EXPECT_FALSE(t.value("image").toString().startsWith("http"));
    } else {
      EXPECT_NE(t.value("icon").toInt(), 0);
    }
  }
}

}  // namespace
}  // namespace veyra::app::screens
