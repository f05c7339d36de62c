// The one client of the service panel: its HTTP client (the app's proxy decision, the request
// interceptor, a transfer time-out on the App's clock), the sign-in and the remembered login in
// the secure store and the preferences, the addresses of the panel routes, the account values
// the account pages share (notifying properties) and the user info read.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/account/panel_records.h"
#include "app/account/secure_store.h"
#include "app/controller/clock.h"
#include "app/model/preferences.h"

namespace veyra::app::controller {
class GlobalState;
}

namespace veyra::app::account {

// Stored keys.
inline constexpr std::string_view kUserTokenKey = "user_token";
inline constexpr std::string_view kAuthDataKey = "auth_data";
inline constexpr std::string_view kSavedUsernameKey = "saved_username";
inline constexpr std::string_view kSavedPasswordKey = "saved_password";
inline constexpr std::string_view kLoginEmailKey = "login_email";

// The first address of a host name as text; none when it has none; an error when the lookup
// itself failed.
using NameLookup = std::function<QCoro::Task<Result<std::optional<QString>>>(QString host)>;
// The system resolver (any address family).
QCoro::Task<Result<std::optional<QString>>> systemNameLookup(QString host);

// An answer as it came: the status (none: no HTTP answer at all), the body and the headers.
struct PanelReply {
  std::optional<int> status;
  QByteArray body;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  std::string transportError;  // set when there is no status

  // The first value of a header (case-insensitive name).
  std::optional<QByteArray> header(const QByteArray& name) const;
};

// Sends `request` (a body only for POST) on `network` and waits for the whole answer. The
// transfer ends with a transport error when no byte moves for `timeout` on `clock`. The status
// and body are read whatever the reply's error; without a status the error names the kind and
// the origin, never Qt's text, which holds the whole address.
QCoro::Task<PanelReply> transfer(QNetworkAccessManager& network, controller::Clock& clock,
                                 QNetworkRequest request, QByteArray method, QByteArray body,
                                 controller::Millis timeout);

// scheme://host[:port]/path, without query, fragment or user info: for log lines.
std::string logAddress(const QUrl& url);
// The scheme's default port (80, 443), or -1.
int defaultPort(const QString& scheme);

// The body of an answer read as a JSON object: a transport error, an empty body or one that is
// not a JSON object fails.
Result<Json> answerObject(const PanelReply& reply);

struct PanelClientOptions {
  controller::GlobalState* state = nullptr;  // the proxy decision and the clock
  model::PreferenceStore* preferences = nullptr;
  SecureStore* secrets = nullptr;
  std::string appVersion;
  NameLookup lookup = systemNameLookup;
  controller::Millis transferTimeout{15000};
};

class PanelClient final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString loginEmail READ loginEmailText NOTIFY changed)
  Q_PROPERTY(QVariantMap currentUser READ currentUserMap NOTIFY changed)
  Q_PROPERTY(QVariantMap bootstrapConfig READ bootstrapConfigMap NOTIFY changed)
  Q_PROPERTY(QVariantMap guestConfig READ guestConfigMap NOTIFY changed)
  Q_PROPERTY(QVariantMap currentPlan READ currentPlanMap NOTIFY changed)
  Q_PROPERTY(QVariantList planList READ planListValues NOTIFY changed)
  Q_PROPERTY(QVariantMap newerVersion READ newerVersionMap NOTIFY changed)

 public:
  // The process's client, made on first use from the installed options (install first).
  static PanelClient& instance();
  static void install(PanelClientOptions options);
  static bool installed();

  explicit PanelClient(PanelClientOptions options, QObject* parent = nullptr);
  ~PanelClient() override;

  // Account values.
  const std::optional<PanelBootstrapConfig>& bootstrapConfig() const { return bootstrap_; }
  void setBootstrapConfig(std::optional<PanelBootstrapConfig> config);
  const std::optional<PanelGuestConfig>& guestConfig() const { return guest_; }
  void setGuestConfig(std::optional<PanelGuestConfig> config);
  const std::optional<PanelUser>& currentUser() const { return user_; }
  void setCurrentUser(std::optional<PanelUser> user);
  // The plan records of the subscription read and the shop, and the version check's answer,
  // as their JSON objects.
  const std::optional<Json>& currentPlan() const { return plan_; }
  void setCurrentPlan(std::optional<Json> plan);
  const std::vector<Json>& planList() const { return plans_; }
  void setPlanList(std::vector<Json> plans);
  const std::optional<Json>& newerVersion() const { return newerVersion_; }
  void setNewerVersion(std::optional<Json> version);
  const std::optional<std::string>& loginEmail() const { return loginEmail_; }
  void setLoginEmail(std::optional<std::string> email);

  // The sign-in (the sign-in and register answers set it).
  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& authData() const { return authData_; }
  void setSignIn(std::optional<std::string> token, std::optional<std::string> authData);
  bool signedIn() const { return token_.has_value() && authData_.has_value(); }

  // Addresses.
  struct BaseAddress {
    QString scheme;
    QString host;
    std::optional<int> port;  // none for the scheme's default port
  };
  BaseAddress panelBaseAddress() const;
  QStringList panelRoutePath(const QStringList& routeWords) const;
  QUrl routeUrl(const QStringList& routeWords,
                const std::vector<std::pair<QString, QString>>& query = {}) const;

  // The interceptor: the custom-domain rewrite, "Referer" for panel hosts, the final lines.
  QCoro::Task<QNetworkRequest> intercept(QNetworkRequest request);
  // The interceptor for a request to a panel host (the profile downloads' hook); any other
  // request goes as it is, without console lines.
  QCoro::Task<QNetworkRequest> interceptPanelOnly(QNetworkRequest request);
  // A request of this client: "User-Agent", the JSON body and its "Content-Type" for POST,
  // "Authorization" with `signIn`, then the interceptor.
  QCoro::Task<PanelReply> send(QByteArray method, QUrl url, std::optional<Json> body = {},
                               bool signIn = false);
  QNetworkAccessManager& network() { return *network_; }
  controller::Clock& clock();
  const std::string& userAgent() const { return userAgent_; }

  // Credential operations (none raises; failures are console lines).
  QCoro::Task<> loadCredentials();
  QCoro::Task<> saveCredentials();
  QCoro::Task<> clearCredentials();
  QCoro::Task<> clearUserData();
  QCoro::Task<> saveLoginEmail();
  QCoro::Task<> saveRememberedLogin(std::string email, std::string password);
  struct SavedLogin {
    std::optional<std::string> email;
    std::optional<std::string> password;
  };
  QCoro::Task<SavedLogin> loadSavedLogin();
  void onSubscriptionFetched() { emit changed(); }

  // GET user/info: none on success, else the failure text.
  QCoro::Task<std::optional<std::string>> fetchUserInfo();
  // GET user/getSubscribe: its values written into the current user in their order (a value of
  // the wrong kind stops there, the earlier ones kept), "plan" made the current plan; none on
  // success, else the failure text.
  QCoro::Task<std::optional<std::string>> fetchSubscription();

  // Properties.
  QString loginEmailText() const;
  QVariantMap currentUserMap() const;
  QVariantMap bootstrapConfigMap() const;
  QVariantMap guestConfigMap() const;
  QVariantMap currentPlanMap() const;
  QVariantList planListValues() const;
  QVariantMap newerVersionMap() const;

 signals:
  void changed();
  void signedOut();

 private:
  template <class T>
  void Assign(T& field, T value) {
    field = std::move(value);
    emit changed();
  }
  QCoro::Task<Result<>> MoveLegacySecrets();
  bool IsPanelHost(const QString& host) const;

  PanelClientOptions options_;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::string userAgent_;
  std::optional<std::string> token_;
  std::optional<std::string> authData_;
  std::optional<PanelBootstrapConfig> bootstrap_;
  std::optional<PanelGuestConfig> guest_;
  std::optional<PanelUser> user_;
  std::optional<Json> plan_;
  std::vector<Json> plans_;
  std::optional<Json> newerVersion_;
  std::optional<std::string> loginEmail_;
  bool legacyMoved_ = false;
};

}  // namespace veyra::app::account
