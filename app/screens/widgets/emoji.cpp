/*
 * Splits text into plain runs and one-cluster emoji spans, and builds HTML in which the emoji
 * spans name the font family "Emoji". richText first cuts the text to lines if asked, then splits
 * it and escapes each span; spans gives QML the same split as a list of maps. The family name
 * resolves only after RegisterEmojiFamily, which create runs first, so code that constructs an
 * Emoji itself has to call it.
 */
#include "app/screens/widgets/emoji.h"

#include <unicode/uchar.h>

#include <QFontMetricsF>
#include <QQmlEngine>
#include <QTextBoundaryFinder>
#include <QTextLayout>

namespace veyra::app::screens {
namespace {

// Reads s[0], so `s` must not be empty; splitEmoji passes clusters of at least one unit.
char32_t FirstCodePoint(const QString& s) {
  if (s.size() >= 2 && s[0].isHighSurrogate() && s[1].isLowSurrogate())
    return QChar::surrogateToUcs4(s[0], s[1]);
  return s[0].unicode();
}

bool IsKeycap(const QString& s) {
  const QChar base = s[0];
  if (!(base == u'#' || base == u'*' || (base >= u'0' && base <= u'9'))) return false;
  qsizetype i = 1;
  if (i < s.size() && s[i] == QChar(0xFE0F)) ++i;
  // The length test comes first and keeps s[i] in range: for a lone "1", i + 1 is 2 and the size
  // is 1.
  return i + 1 == s.size() && s[i] == QChar(0x20E3);
}

bool IsEmojiCluster(const QString& cluster) {
  if (u_stringHasBinaryProperty(reinterpret_cast<const UChar*>(cluster.utf16()),
                                static_cast<int32_t>(cluster.size()), UCHAR_RGI_EMOJI))
    return true;
  const auto first = static_cast<UChar32>(FirstCodePoint(cluster));
  // Extended_Pictographic rather than the Emoji property, which digits, "#" and "*" also have.
  return u_hasBinaryProperty(first, UCHAR_EXTENDED_PICTOGRAPHIC) ||
         u_hasBinaryProperty(first, UCHAR_EMOJI_MODIFIER) || IsKeycap(cluster);
}

// The text cut to `maxLines` lines of `font` at `width`, the last one elided.
QString CutToLines(const QString& text, const QFont& font, qreal width, int maxLines) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  qsizetype lastStart = 0;
  bool more = false;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // One line more than allowed is created just to learn that text is left over; lastStart still
    // points at the last allowed line.
    if (lines == maxLines) {
      more = true;
      break;
    }
    line.setLineWidth(width);
    lastStart = line.textStart();
    ++lines;
  }
  layout.endLayout();
  if (!more) return text;
  // Takes all the remaining text, so that there is something to elide. A newline left in it would
  // become a <br/> in richText and add a line.
  const QString rest = text.mid(lastStart).replace(u'\n', u' ');
  return text.left(lastStart) + QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
}

}  // namespace

std::vector<TextSpan> splitEmoji(const QString& text) {
  std::vector<TextSpan> spans;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
    const QString cluster = text.mid(start, end - start);
    start = end;
    const bool emoji = IsEmojiCluster(cluster);
    // Only plain text joins the span before it; two adjacent emoji stay two spans.
    if (!emoji && !spans.empty() && !spans.back().emoji)
      spans.back().text += cluster;
    else
      spans.push_back({cluster, emoji});
  }
  return spans;
}

void RegisterEmojiFamily() {
  static const bool done = [] {
    QFont::insertSubstitution(QStringLiteral("Emoji"), QStringLiteral("Noto Color Emoji"));
    return true;
  }();
  (void)done;
}

Emoji* Emoji::create(QQmlEngine*, QJSEngine*) {
  RegisterEmojiFamily();
  return new Emoji(nullptr);
}

QVariantList Emoji::spans(const QString& text) {
  QVariantList out;
  for (const auto& span : splitEmoji(text))
    out.push_back(QVariantMap{{QStringLiteral("text"), span.text},
                              {QStringLiteral("emoji"), span.emoji}});
  return out;
}

QString Emoji::richText(const QString& text, const QFont& font, qreal width, int maxLines) {
  const QString shown = maxLines > 0 && width > 0 ? CutToLines(text, font, width, maxLines) : text;
  QString html = QStringLiteral("<span style=\"white-space:pre-wrap\">");
  for (const auto& span : splitEmoji(shown)) {
    // Escaping comes first, or the <br/> tags would be escaped too.
    QString escaped = span.text.toHtmlEscaped().replace(u'\n', QStringLiteral("<br/>"));
    if (span.emoji)
      html += QStringLiteral("<span style=\"font-family:'Emoji'\">") + escaped +
              QStringLiteral("</span>");
    else
      html += escaped;
  }
  return html + QStringLiteral("</span>");
}

}  // namespace veyra::app::screens
