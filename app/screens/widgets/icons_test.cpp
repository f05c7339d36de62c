/*
 * Checks the icon table from two sides: the QML sources are scanned for the code points they pass
 * to Icons.glyph, and each entry is compared with the installed font's scss list and font file. A
 * last test pins some results of glyph(), the family name and the bundled default SVG. The source
 * tree and the font package are read from disk, so both must be present where the tests run.
 */
#include "app/screens/widgets/icons.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRawFont>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <filesystem>
#include <map>

namespace veyra::app::screens {
namespace {

const QString kFontFolder = QStringLiteral("/usr/share/fonts-material-design-icons-iconfont");
const QString kFontFile =
    QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");

// The screens' folder: this file lies in its widgets/ folder.
QString ScreensFolder() {
  // The first parent_path() gives widgets/, the second the screens folder. The path is the one the
  // compiler saw, so the sources must still lie there at run time.
  return QString::fromStdString(std::filesystem::path(__FILE__).parent_path().parent_path());
}

TEST(Icons, EveryCodePointUsedInTheScreensHasAnEntry) {
  // Only a hex literal matches: Icons.glyph(0xE156) captures E156, while a code point held in a
  // variable goes unnoticed.
  const QRegularExpression use(QStringLiteral(R"(Icons\.glyph\(\s*0x([0-9A-Fa-f]+)\s*\))"));
  QStringList missing;
  int uses = 0;
  QDirIterator it(ScreensFolder(), {QStringLiteral("*.qml")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    for (auto m = use.globalMatch(text); m.hasNext();) {
      const auto match = m.next();
      ++uses;
      if (!Icons::known(match.captured(1).toInt(nullptr, 16)))
        missing << path.mid(ScreensFolder().size() + 1) + ": 0x" + match.captured(1);
    }
  }
  // With a wrong folder or a renamed call nothing would be missing, and the next check would pass
  // without having looked at a single use.
  EXPECT_GT(uses, 0) << "no Icons.glyph use found under " << ScreensFolder().toStdString();
  EXPECT_TRUE(missing.isEmpty()) << missing.join('\n').toStdString();
}

// Each entry names a glyph of the font by its scss name, and the font has that glyph.
TEST(Icons, EntriesAreGlyphsOfTheFont) {
  QFile scss(kFontFolder + "/scss/_variables.scss");
  ASSERT_TRUE(scss.open(QIODevice::ReadOnly)) << "fonts-material-design-icons-iconfont missing";
  std::map<QString, int> byName;
  // A line such as "check": e5ca, gives byName["check"] = 0xE5CA; the comma after the number is
  // part of the match.
  const QRegularExpression line(QStringLiteral(R"re("([a-z0-9_]+)":\s*([0-9a-f]+),)re"));
  for (auto m = line.globalMatch(QString::fromUtf8(scss.readAll())); m.hasNext();) {
    const auto match = m.next();
    byName[match.captured(1)] = match.captured(2).toInt(nullptr, 16);
  }
  QRawFont font(kFontFile, 24);
  ASSERT_TRUE(font.isValid());
  // Copied so that the fallback, which is not in the table, goes through the same checks.
  auto entries = std::vector<IconEntry>(Icons::table().begin(), Icons::table().end());
  entries.push_back(Icons::fallback());
  for (const IconEntry& e : entries) {
    SCOPED_TRACE(e.name);
    auto it = byName.find(QString::fromLatin1(e.name));
    ASSERT_NE(it, byName.end());
    EXPECT_EQ(it->second, e.fontCodePoint);
    EXPECT_TRUE(font.supportsCharacter(static_cast<uint>(e.fontCodePoint)));
  }
}

TEST(Icons, GlyphOfKnownUnknownAndDefault) {
  EXPECT_EQ(Icons::glyph(0xE156), QString(QChar(0xE5CA)));  // check
  EXPECT_EQ(Icons::glyph(0xE4F0), QString(QChar(0xE051)));  // web
  EXPECT_EQ(Icons::glyph(0x1234), QString(QChar(Icons::fallback().fontCodePoint)));
  EXPECT_EQ(Icons::family(), "Material Icons");
  QSvgRenderer svg(QStringLiteral(":/qt/qml/Veyra/Widgets/assets/default_icon.svg"));
  EXPECT_TRUE(svg.isValid());
}

}  // namespace
}  // namespace veyra::app::screens
