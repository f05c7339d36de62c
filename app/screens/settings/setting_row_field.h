// The one field a network, VPN or DNS settings row shows and writes. `field` names it:
// "dns.<Dns field>", "fallbackFilter.<FallbackFilter field>", "tun.<Tun field>",
// "network.<NetworkProps field>", "patch.hosts" or "overrideDns". The row watches only that
// field: `value` notifies when it changes by value, not on other edits of its record. Values as
// QML sees them: bool, text, an enum value's name, a list of texts, a map as [{key, value}].
// A write copies the current record with only that field replaced (network_writes.h) through
// updateProviderState; a value of the wrong kind writes nothing.
#pragma once

#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/controller/global_state.h"
#include "app/screens/widgets/screen_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

class SettingRowField : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString field READ field WRITE setField NOTIFY fieldChanged)
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)

 public:
  // Over the process's GlobalState.
  explicit SettingRowField(QObject* parent = nullptr);
  SettingRowField(controller::GlobalState& state, QString field, QObject* parent = nullptr);

  QString field() const { return field_; }
  void setField(const QString& field);
  QVariant value() const { return value_; }

  Q_INVOKABLE void write(const QVariant& value);

  // Every field name a row can use.
  static QStringList fieldNames();

 signals:
  void fieldChanged();
  void valueChanged();

 private:
  void Bind();
  void Refresh();

  controller::GlobalState& state_;
  QString field_;
  QVariant value_;
  int handle_ = 0;
};

// The page-level actions and option lists of the network and DNS pages.
class NetworkSettingActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QStringList dnsModes READ dnsModes CONSTANT)
  Q_PROPERTY(QStringList stackModes READ stackModes CONSTANT)
  Q_PROPERTY(QStringList routeModes READ routeModes CONSTANT)

 public:
  explicit NetworkSettingActions(controller::GlobalState& state, QObject* parent = nullptr)
      : QObject(parent), state_(state) {}
  static NetworkSettingActions* create(QQmlEngine*, QJSEngine*);

  // The modes the engine reads: normal, fakeIp, redirHost (a stored hosts is shown, not offered).
  static QStringList dnsModes();
  static QStringList stackModes();
  static QStringList routeModes();

  // The network page's Reset: the default VpnProps and the default TUN record.
  Q_INVOKABLE void resetNetwork();
  // The bypass editor's Reset: the default bypass list.
  Q_INVOKABLE void resetBypass();
  // The DNS page's Reset: the default DNS record; the override flag and hosts stay.
  Q_INVOKABLE void resetDns();

 private:
  controller::GlobalState& state_;
};

}  // namespace veyra::app::screens
