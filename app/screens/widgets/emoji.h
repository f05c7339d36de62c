// EmojiText's logic: a text split into plain spans and emoji spans, one emoji span per grapheme
// cluster that is an emoji (an RGI emoji of ICU's emoji string properties: keycaps, flags, tag
// sequences, modifiers, ZWJ sequences; or a cluster that starts with an Extended_Pictographic
// code point or a skin-tone modifier; or a keycap base with U+20E3), and the rich text that
// draws the emoji spans in the "Emoji" family (Noto Color Emoji).
#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <vector>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

struct TextSpan {
  QString text;
  bool emoji = false;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// Plain runs and emoji clusters in order; no empty spans (the empty text gives none).
std::vector<TextSpan> splitEmoji(const QString& text);

// Makes the family "Emoji" resolve to Noto Color Emoji.
void RegisterEmojiFamily();

class Emoji : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit Emoji(QObject* parent) : QObject(parent) {}
  static Emoji* create(QQmlEngine*, QJSEngine*);

  // [{text, emoji}] of splitEmoji.
  Q_INVOKABLE QVariantList spans(const QString& text);
  // The text as rich text: its spans, emoji ones in the "Emoji" family. With maxLines > 0 and
  // a width, the text is first cut to that many lines of `font` at `width`, the last one
  // ending in an ellipsis (rich text has no elide of its own).
  Q_INVOKABLE QString richText(const QString& text, const QFont& font, qreal width,
                                      int maxLines);
};

}  // namespace veyra::app::screens
