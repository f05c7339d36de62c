// The public-address lookup: the service table (ip-lookup.json in the app's home folder, else
// five public services), the client that asks them in order, the process-wide detection state
// and the network-detection card's controller (3 s hold after a success, debounced checks, the
// 300 ms give-up timer).
#pragma once

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/global_state.h"
#include "app/model/app_state.h"
#include "app/screens/widgets/screen_state.h"

namespace veyra::app::screens {

struct IpService {
  std::string url;
  std::string countryKey;  // "country_code" or "country"
  friend bool operator==(const IpService&, const IpService&) = default;
};

// The built-in table.
std::vector<IpService> defaultIpServices();
// The table of `path` (a JSON array of {"url", "country"} objects, "country" defaulting to
// "country_code"); the built-in table when the file is missing or not such an array.
std::vector<IpService> ipServicesFrom(const QString& path);

// Cancels a running lookup; its requests are aborted.
class IpCancelHandle final : public QObject {
  Q_OBJECT

 public:
  void cancel();
  bool cancelled() const { return cancelled_; }

 signals:
  void cancelRequested();

 private:
  bool cancelled_ = false;
};

class IpLookupClient {
 public:
  static constexpr controller::Millis kServiceTimeout{10000};
  static constexpr const char* kUserAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36";

  // Over the process's state and the table of the app's home folder; made on first use.
  static IpLookupClient& instance();
  IpLookupClient(const controller::GlobalState& state, std::vector<IpService> services,
                 controller::Millis timeout = kServiceTimeout);

  // The first service's address; none when every service failed; the error "cancelled" when
  // `cancel` was used.
  QCoro::Task<Result<std::optional<model::IpInfo>>> checkIp(std::shared_ptr<IpCancelHandle> cancel);

 private:
  std::unique_ptr<QNetworkAccessManager> network_;
  std::vector<IpService> services_;
  controller::Millis timeout_;
};

// The process-wide detection state (initially testing, no address); notifies on change.
class NetworkDetectionHolder final : public QObject {
  Q_OBJECT

 public:
  static NetworkDetectionHolder& instance();
  const model::NetworkDetectionState& value() const { return value_; }
  void set(model::NetworkDetectionState value);

 signals:
  void changed();

 private:
  model::NetworkDetectionState value_{true, std::nullopt};
};
NetworkDetectionHolder& networkDetectionState();

// The network-detection card's state.
class NetworkDetectionController : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool isTesting READ isTesting NOTIFY stateChanged)
  Q_PROPERTY(bool hasInfo READ hasInfo NOTIFY stateChanged)
  Q_PROPERTY(QString ip READ ip NOTIFY stateChanged)
  Q_PROPERTY(QString flag READ flag NOTIFY stateChanged)

 public:
  static constexpr controller::Millis kHold{3000};
  static constexpr controller::Millis kGiveUp{300};
  using Lookup = std::function<QCoro::Task<Result<std::optional<model::IpInfo>>>(
      std::shared_ptr<IpCancelHandle>)>;

  explicit NetworkDetectionController(QObject* parent = nullptr);
  NetworkDetectionController(controller::GlobalState& state, Lookup lookup,
                             QObject* parent = nullptr);
  ~NetworkDetectionController() override;

  bool isTesting() const { return networkDetectionState().value().isTesting; }
  bool hasInfo() const { return networkDetectionState().value().ipInfo.has_value(); }
  QString ip() const;
  QString flag() const;

  void scheduleIpCheck();
  void runIpCheck();

 signals:
  void stateChanged();

 private:
  QCoro::Task<> Run(std::shared_ptr<IpCancelHandle> cancel);
  void AfterHold();

  controller::GlobalState& state_;
  Lookup lookup_;
  std::optional<bool> lastIsStart_;
  std::shared_ptr<IpCancelHandle> cancel_;
  std::optional<controller::Clock::TimePoint> holdUntil_;
  int holdTimer_ = 0;
  int giveUpTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QMetaObject::Connection connection_;
};

}  // namespace veyra::app::screens
