// The curves of the shared animated views (the Motion singleton).
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// AppearTransition at animation value t (0..1): opacity follows the first 30 % linearly, scale
// runs from 0.7 to 1.0 along the decelerating cubic (0, 0) (0.2, 1).
double appearOpacity(double t);
double appearScale(double t);

class Motion : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static Motion* create(QQmlEngine*, QJSEngine*) { return new Motion; }

  Q_INVOKABLE static double appearOpacity(double t) { return screens::appearOpacity(t); }
  Q_INVOKABLE static double appearScale(double t) { return screens::appearScale(t); }
};

}  // namespace veyra::app::screens
