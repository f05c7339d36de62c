// Byte counts and subscription usage as the screens write them (the Format singleton).
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <string>

#include "app/model/profile.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// "1.5 GB", "1024 B": the number (two decimals at most, trailing zeros dropped), a blank and
// the unit name.
std::string formatTrafficValue(std::int64_t bytes);

// The one line of a subscription's usage view.
struct SubscriptionLine {
  bool shown = false;     // false: the view is an empty box (no info or total 0)
  double progress = 0;    // (upload + download) / total, within 0..1
  QString text;           // used " / " total " · " expiry
};
// `infinite` is the text shown for expire 0; a set expiry is the local date (YYYY-MM-DD).
SubscriptionLine subscriptionLine(const model::SubscriptionInfo& info, const QString& infinite);

class Format : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static Format* create(QQmlEngine*, QJSEngine*);

  Q_INVOKABLE static QString formatTrafficValue(qint64 bytes);
  // {shown, progress, text} for upload, download, total and expire (seconds since the epoch).
  Q_INVOKABLE static QVariantMap subscriptionLine(qint64 upload, qint64 download, qint64 total,
                                                  qint64 expire);
};

}  // namespace veyra::app::screens
