// What the general, application and theme pages and their rows read and write (each view holds
// its own, which gives its listeners back when the view goes): one
// property per row over its record's field, notified only when that field changes, and the
// rows' writes (a copy of the record with that field replaced). Dialog results arrive as
// given: undefined (dismissed) changes nothing; the "" option of the UA and Language rows is
// Default and stores none. The input rows' checks run inside safeRun, titled with the row.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <vector>

#include "app/controller/controller_secret.h"
#include "app/controller/global_state.h"
#include "app/screens/widgets/screen_state.h"

namespace veyra::app::screens {

class SettingRows : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // General page.
  Q_PROPERTY(QString logLevel READ logLevel NOTIFY logLevelChanged)
  Q_PROPERTY(QStringList logLevels READ logLevels CONSTANT)
  Q_PROPERTY(QVariant globalUa READ globalUa NOTIFY globalUaChanged)  // "" for none
  Q_PROPERTY(QVariantList uaOptions READ uaOptions CONSTANT)
  Q_PROPERTY(int keepAliveInterval READ keepAliveInterval NOTIFY keepAliveIntervalChanged)
  Q_PROPERTY(QString testUrl READ testUrl NOTIFY testUrlChanged)
  Q_PROPERTY(QString defaultTestUrl READ defaultTestUrl CONSTANT)
  Q_PROPERTY(int mixedPort READ mixedPort NOTIFY mixedPortChanged)
  Q_PROPERTY(bool ipv6 READ ipv6 NOTIFY ipv6Changed)
  Q_PROPERTY(bool allowLan READ allowLan NOTIFY allowLanChanged)
  Q_PROPERTY(bool unifiedDelay READ unifiedDelay NOTIFY unifiedDelayChanged)
  Q_PROPERTY(bool findProcess READ findProcess NOTIFY findProcessChanged)
  Q_PROPERTY(bool tcpConcurrent READ tcpConcurrent NOTIFY tcpConcurrentChanged)
  Q_PROPERTY(bool geoLowMemory READ geoLowMemory NOTIFY geoLowMemoryChanged)
  Q_PROPERTY(bool externalController READ externalController NOTIFY externalControllerChanged)
  Q_PROPERTY(QString controllerAddress READ controllerAddress CONSTANT)
  // Application page: the switch states in page order.
  Q_PROPERTY(QVariantList appSwitches READ appSwitches NOTIFY appSwitchesChanged)
  // Theme page and Language row.
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeModeChanged)
  Q_PROPERTY(QVariant primaryColor READ primaryColor NOTIFY primaryColorChanged)  // null: none
  Q_PROPERTY(QVariantList themeColors READ themeColors CONSTANT)  // null first
  Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY pureBlackChanged)
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)  // "" for none
  Q_PROPERTY(QVariantList localeOptions READ localeOptions CONSTANT)  // "" (Default) first

 public:
  // The general page's switches (GeneralSwitch) and the application page's (AppSwitch), by
  // their order.
  // Over the source's state (the app root's), else the process's.
  explicit SettingRows(QObject* parent = nullptr);
  explicit SettingRows(controller::GlobalState& state, QObject* parent = nullptr);

  // The state the views work on, and the secret the controller sends.
  static void setStateSource(std::function<controller::GlobalState&()> source);
  static void useControllerSecret(controller::ControllerSecret* secret);

  QString logLevel() const;
  QStringList logLevels() const;
  QVariant globalUa() const;
  QVariantList uaOptions() const;
  int keepAliveInterval() const;
  QString testUrl() const;
  QString defaultTestUrl() const;
  int mixedPort() const;
  bool ipv6() const;
  bool allowLan() const;
  bool unifiedDelay() const;
  bool findProcess() const;
  bool tcpConcurrent() const;
  bool geoLowMemory() const;
  bool externalController() const;
  QString controllerAddress() const { return QStringLiteral("127.0.0.1:9090"); }
  QVariantList appSwitches() const;
  QString themeMode() const;
  QVariant primaryColor() const;
  QVariantList themeColors() const;
  bool pureBlack() const;
  QString locale() const;
  QVariantList localeOptions() const;

  Q_INVOKABLE void chooseLogLevel(const QVariant& level);
  Q_INVOKABLE void chooseUa(const QVariant& ua);
  // `text` as the input dialog gave it; `title` is the row's title.
  Q_INVOKABLE void submitKeepAliveInterval(const QVariant& text, const QString& title);
  Q_INVOKABLE void submitTestUrl(const QVariant& text, const QString& title);
  Q_INVOKABLE void submitProxyPort(const QVariant& text, const QString& title);
  Q_INVOKABLE void setGeneralSwitch(int row, bool on);
  Q_INVOKABLE void setAppSwitch(int row, bool on);
  Q_INVOKABLE void setThemeMode(const QString& mode);
  Q_INVOKABLE void setPrimaryColor(const QVariant& argb);
  Q_INVOKABLE void setPureBlack(bool on);
  Q_INVOKABLE void chooseLocale(const QVariant& locale);
  // Puts the controller's secret on the clipboard; it is never shown.
  Q_INVOKABLE void copyControllerSecret();

 signals:
  void logLevelChanged();
  void globalUaChanged();
  void keepAliveIntervalChanged();
  void testUrlChanged();
  void mixedPortChanged();
  void ipv6Changed();
  void allowLanChanged();
  void unifiedDelayChanged();
  void findProcessChanged();
  void tcpConcurrentChanged();
  void geoLowMemoryChanged();
  void externalControllerChanged();
  void appSwitchesChanged();
  void themeModeChanged();
  void primaryColorChanged();
  void pureBlackChanged();
  void localeChanged();
  // A checked input finished: whether it was stored (the tests wait on it).
  void submitted(bool stored);

 private:
  const model::Config& Config() const { return state_.config(); }
  void Submit(const QVariant& text, const QString& title,
              std::function<Result<>(const std::string&)> store);

  controller::GlobalState& state_;
};

}  // namespace veyra::app::screens
