/*
 * Runs links through openExternalLink with a recording opener in place of the platform's, so
 * nothing is really opened.
 */
#include "app/screens/widgets/links.h"

#include <gtest/gtest.h>

#include <vector>

namespace veyra::app::screens {
namespace {

TEST(OpenExternalLink, OnlyWebLinksReachTheOpener) {
  Links links(nullptr);
  std::vector<QUrl> opened;
  bool accept = true;
  // Captures accept by reference, so changing it later makes this same opener refuse.
  links.setOpener([&](const QUrl& url) {
    opened.push_back(url);
    return accept;
  });
  const struct {
    const char* link;
    bool reaches;
    bool fails;
  } cases[] = {
      {"", false, false},                     // nothing at all
      {"http://127.0.0.1:1/", true, false},
      {"HTTPS://example.org/a?b=c", true, false},
      {"file:///x", false, true},
      {"javascript:x", false, true},
      {"qrc:/x", false, true},
      {"https:", false, true},                // no host
      {"mailto:a@b.c", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Emptied for each case, so that a link recorded earlier cannot count for this one.
    opened.clear();
    const QString error = links.openExternalLink(QString::fromUtf8(c.link));
    EXPECT_EQ(!opened.empty(), c.reaches);
    EXPECT_EQ(error, c.fails ? QStringLiteral("无法打开链接: ") + c.link : QString());
  }
  // the opener's refusal is a failure too
  accept = false;
  // The link reaches the opener this time, yet the caller gets the same text as for a rejected
  // scheme.
  EXPECT_EQ(links.openExternalLink(QStringLiteral("http://127.0.0.1:1/")),
            QStringLiteral("无法打开链接: http://127.0.0.1:1/"));
  EXPECT_EQ(opened.back(), QUrl(QStringLiteral("http://127.0.0.1:1/")));
}

}  // namespace
}  // namespace veyra::app::screens
