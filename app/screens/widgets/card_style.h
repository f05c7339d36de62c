// CommonCard's colours by state: border and background of a filled card.
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// Border: selected -> primary (80 % while hovered, focused or pressed); unselected -> on-surface
// at 15 % (primary at 60 % while active).
QColor cardBorder(bool selected, bool active, const QColor& primary, const QColor& onSurface);
// Background: secondary container when selected, else surface container.
QColor cardBackground(bool selected, const QColor& secondaryContainer,
                      const QColor& surfaceContainer);

class CardStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static CardStyle* create(QQmlEngine*, QJSEngine*) { return new CardStyle; }

  Q_INVOKABLE static QColor border(bool selected, bool active, const QColor& primary,
                                   const QColor& onSurface) {
    return cardBorder(selected, active, primary, onSurface);
  }
  Q_INVOKABLE static QColor background(bool selected, const QColor& secondaryContainer,
                                       const QColor& surfaceContainer) {
    return cardBackground(selected, secondaryContainer, surfaceContainer);
  }
};

}  // namespace veyra::app::screens
