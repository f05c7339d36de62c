/*
 * Checks the split of text into emoji and plain spans, and the rich text built from it. Describe
 * writes a span list as one string, E[...] for emoji and T[...] for plain, so a failure shows the
 * whole split. The rich text test makes its Emoji by the constructor and not by create, so it
 * registers the family itself.
 */
#include "app/screens/widgets/emoji.h"

#include <gtest/gtest.h>

#include <QFontInfo>

namespace veyra::app::screens {
namespace {

std::string Describe(const std::vector<TextSpan>& spans) {
  std::string out;
  for (const auto& s : spans) out += (s.emoji ? "E[" : "T[") + s.text.toStdString() + "]";
  return out;
}

TEST(SplitEmoji, OneEmojiSpanPerEmojiClusterPlainRunsBetween) {
  const struct {
    const char* text;
    const char* spans;
  } cases[] = {
      {"", ""},
      {"🇨🇳 abc 🇺🇸", "E[🇨🇳]T[ abc ]E[🇺🇸]"},                  // flags at both ends
      {"a1#", "T[a1#]"},                                       // emoji-capable, not emoji
      {"👩‍💻x", "E[👩‍💻]T[x]"},                                  // ZWJ sequence
      {"1️⃣", "E[1️⃣]"},                                         // keycap with U+FE0F
      {"#⃣*", "E[#⃣]T[*]"},                                    // keycap without it
      {"©", "E[©]"},                                           // bare Extended_Pictographic
      {"☺ ☺️", "E[☺]T[ ]E[☺️]"},                              // with and without U+FE0F
      {"👍🏽👍", "E[👍🏽]E[👍]"},                                 // modifier; adjacent matches
      {"🏴󠁧󠁢󠁳󠁣󠁴󠁿!", "E[🏴󠁧󠁢󠁳󠁣󠁴󠁿]T[!]"},                              // tag sequence
      {"👨‍👩‍👧‍👦", "E[👨‍👩‍👧‍👦]"},                                  // family
      {"🇦", "T[🇦]"},                                          // a lone regional indicator
      {"中文 ok", "T[中文 ok]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Describe(splitEmoji(QString::fromUtf8(c.text))), c.spans) << c.text;
}

TEST(EmojiRichText, EmojiInTheEmojiFamilyTextEscapedAndCutToLines) {
  RegisterEmojiFamily();
  // QFontInfo reports the font that was really matched, so this passes only where Noto Color Emoji
  // is available.
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Emoji"))).family(), QStringLiteral("Noto Color Emoji"));

  Emoji emoji(nullptr);
  QFont font(QStringLiteral("Roboto"));
  font.setPixelSize(14);
  // Width 0 and maxLines 0 skip the cut, which lets the exact HTML be compared.
  const QString html = emoji.richText(QString::fromUtf8("<b>&🇨🇳"), font, 0, 0);
  EXPECT_EQ(html, QString::fromUtf8("<span style=\"white-space:pre-wrap\">&lt;b&gt;&amp;"
                                    "<span style=\"font-family:'Emoji'\">🇨🇳</span></span>"));

  const QString longText = QString("word ").repeated(60).trimmed();
  // Sixty words cannot fit two lines of 120 pixels. The length check below makes sure that text
  // was dropped and not merely followed by an ellipsis.
  const QString cut = emoji.richText(longText, font, 120, 2);
  EXPECT_TRUE(cut.contains(QChar(0x2026))) << cut.toStdString();
  EXPECT_LT(cut.size(), longText.size());
  EXPECT_FALSE(emoji.richText(QStringLiteral("short"), font, 120, 2).contains(QChar(0x2026)));
}

}  // namespace
}  // namespace veyra::app::screens
