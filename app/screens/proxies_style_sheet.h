// The proxies style sheet's view-model: the five fields of the style as value names, and a
// choice that stores a copy of the style with only that field replaced.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/screens/widgets/screen_state.h"

namespace veyra::app::screens {

class ProxiesStyleSheetModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString type READ type NOTIFY styleChanged)
  Q_PROPERTY(QString sortType READ sortType NOTIFY styleChanged)
  Q_PROPERTY(QString layout READ layout NOTIFY styleChanged)
  Q_PROPERTY(QString cardType READ cardType NOTIFY styleChanged)
  Q_PROPERTY(QString iconStyle READ iconStyle NOTIFY styleChanged)

 public:
  explicit ProxiesStyleSheetModel(QObject* parent = nullptr);
  QString type() const;
  QString sortType() const;
  QString layout() const;
  QString cardType() const;
  QString iconStyle() const;
  // field: "type", "sortType", "layout", "cardType" or "iconStyle"; value: the option's name.
  // An unknown field or value stores nothing.
  Q_INVOKABLE bool choose(const QString& field, const QString& value);

 signals:
  void styleChanged();
};

}  // namespace veyra::app::screens
