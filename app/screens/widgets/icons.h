// The Icons singleton: the screens name icons by the code points of another icon numbering;
// glyph() maps each one the screens use to the glyph of Debian's Material Icons font that has
// the same role. The App's own default icon is a bundled SVG (defaultIcon).
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <span>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

struct IconEntry {
  int codePoint;      // the screens' numbering
  const char* name;   // the font's glyph name (its scss variables)
  int fontCodePoint;  // the glyph in "Material Icons"
};

class Icons : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString family READ family CONSTANT)
  Q_PROPERTY(QUrl defaultIcon READ defaultIcon CONSTANT)

 public:
  // The code point of the App's own default icon (drawn from defaultIcon).
  static constexpr int kDefaultIcon = 0xE900;

  // No default argument: Qt 6.4 builds a default-constructible singleton itself (one per
  // engine) instead of calling create(); the one instance is instance().
  explicit Icons(QObject* parent);
  static Icons* instance();
  static Icons* create(QQmlEngine*, QJSEngine*);

  static QString family() { return QStringLiteral("Material Icons"); }
  static QUrl defaultIcon() {
    return QUrl(QStringLiteral("qrc:/qt/qml/Veyra/Widgets/assets/default_icon.svg"));
  }
  // The font text of the code point; an unknown one gives the font's fallback glyph.
  Q_INVOKABLE static QString glyph(int codePoint);
  // Whether the code point has a table entry.
  Q_INVOKABLE static bool known(int codePoint);

  static std::span<const IconEntry> table();
  static const IconEntry& fallback();
};

}  // namespace veyra::app::screens
