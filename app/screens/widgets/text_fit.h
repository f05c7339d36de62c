// TooltipText's measurement: whether a one-line text fits the width the layout offers.
#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

class TextFit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static TextFit* create(QQmlEngine*, QJSEngine*) { return new TextFit; }

  // The text's advance in `font` (QFontMetrics, as the text is laid out).
  Q_INVOKABLE static qreal width(const QString& text, const QFont& font);
  // True when `maxWidth` is at least the text's width.
  Q_INVOKABLE static bool fits(const QString& text, const QFont& font, qreal maxWidth);
};

}  // namespace veyra::app::screens
