/*
 * Sends the panel's HTTP requests and keeps the account values read from its answers. A request
 * begins in send, gets its headers, passes through intercept, which may point it at a looked-up
 * address, and leaves through transfer; answerObject then checks the reply before the fetch
 * methods read their records from it. Sign-in values live in memory and are copied to and from the
 * secure store by the credential methods, which first move older copies out of the preferences.
 * Changes to the shared values are announced by the changed signal. The options must be installed
 * before the first call of instance.
 */
#include "app/account/panel_client.h"

#include <qcoro/qcoronetworkreply.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QUrlQuery>
#include <stdexcept>

#include "app/account/console.h"
#include "app/controller/config_builder.h"
#include "app/controller/global_state.h"
#include "app/controller/http_proxy.h"
#include "app/controller/one_shot.h"

namespace veyra::app::account {
namespace {

// The slot that install fills and instance reads; it is empty until install has run.
std::optional<PanelClientOptions>& Installed() {
  static std::optional<PanelClientOptions> options;
  return options;
}

// Converts by writing the value as JSON text and parsing it again with Qt. A value that is not an
// object becomes an empty map.
QVariantMap MapOf(const Json& value) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(value.dump())).object().toVariantMap();
}

// Header names whose values never reach a log line.
bool Secret(const QByteArray& name) {
  // Header names ignore case, so "Cookie" and "cookie" must both be hidden.
  const QByteArray lower = name.toLower();
  return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization";
}

std::string HeaderLine(const QNetworkRequest& request) {
  std::string out = "{";
  bool first = true;
  auto add = [&](const QByteArray& name, const QByteArray& value) {
    if (!first) out += ", ";
    first = false;
    out += name.toStdString() + ": " + (Secret(name) ? "<hidden>" : value.toStdString());
  };
  // The raw header list may hold the user agent as well; the check keeps it from being printed
  // twice.
  if (auto ua = request.header(QNetworkRequest::UserAgentHeader); ua.isValid() &&
                                                                   !request.hasRawHeader("User-Agent"))
    add("User-Agent", ua.toString().toUtf8());
  for (const auto& name : request.rawHeaderList()) add(name, request.rawHeader(name));
  return out + "}";
}

}  // namespace

// When a header occurs more than once, the earliest entry in the list wins.
std::optional<QByteArray> PanelReply::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return std::nullopt;
}

// The -1 for other schemes equals what QUrl::port() gives for an address without a port, so
// comparing the two stays harmless.
int defaultPort(const QString& scheme) {
  if (scheme.compare("http", Qt::CaseInsensitive) == 0) return 80;
  if (scheme.compare("https", Qt::CaseInsensitive) == 0) return 443;
  return -1;
}

std::string logAddress(const QUrl& url) {
  return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString()
      .toStdString();
}

// Turns Qt's callback lookup into something a coroutine can wait for. The callback holds its own
// share of the slot, so the slot outlives this coroutine if the coroutine ends first.
QCoro::Task<Result<std::optional<QString>>> systemNameLookup(QString host) {
  auto slot = std::make_shared<controller::OneShot<QHostInfo>>();
  QHostInfo::lookupHost(host, QCoreApplication::instance(),
                        [slot](const QHostInfo& info) { slot->Set(info); });
  auto info = co_await slot->Wait();
  if (!info) co_return Unexpected("the lookup was abandoned");
  // An unknown host is an answer, not an error: it falls through to the empty result below.
  if (info->error() != QHostInfo::NoError && info->error() != QHostInfo::HostNotFound)
    co_return Unexpected(info->errorString().toStdString());
  if (info->addresses().isEmpty()) co_return std::optional<QString>();
  co_return std::optional<QString>(info->addresses().first().toString());
}

// The time limit measures silence, not the whole transfer: each progress signal starts the timer
// anew. With 15000 ms, a download of 40 seconds succeeds as long as progress comes every few
// seconds, while one that stalls for 15 seconds is aborted.
QCoro::Task<PanelReply> transfer(QNetworkAccessManager& network, controller::Clock& clock,
                                 QNetworkRequest request, QByteArray method, QByteArray body,
                                 controller::Millis timeout) {
  const QUrl url = request.url();
  std::unique_ptr<QNetworkReply> reply(
      method == "GET" ? network.get(request)
                      : network.sendCustomRequest(request, method, body));
  auto timedOut = std::make_shared<bool>(false);
  std::unique_ptr<controller::Timer> timer;
  std::function<void()> arm = [&] {
    // The flag is set before the abort because aborting finishes the reply, which can resume the
    // waiting coroutine that reads the flag.
    timer = clock.Start(timeout, [r = reply.get(), timedOut] {
      *timedOut = true;
      r->abort();
    });
  };
  arm();
  QObject::connect(reply.get(), &QNetworkReply::downloadProgress, [&] { arm(); });
  QObject::connect(reply.get(), &QNetworkReply::uploadProgress, [&] { arm(); });
  co_await reply.get();
  // The timer and the signal handlers refer to locals of this coroutine, so both are taken down
  // before the result is built.
  timer.reset();
  QObject::disconnect(reply.get(), nullptr, nullptr, nullptr);
  PanelReply out;
  // HTTP errors such as 404 carry a status too and count as answers, although Qt reports them as
  // errors. A timed-out transfer is dropped even if its status had arrived, since its body may be
  // cut short.
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && !*timedOut) {
    out.status = status.toInt();
    out.body = reply->readAll();
    for (const auto& pair : reply->rawHeaderPairs()) out.headers.push_back(pair);
  } else {
    const char* kind = *timedOut ? "TimeoutError"
                                 : QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(
                                       int(reply->error()));
    const std::string origin =
        url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                     QUrl::RemoveUserInfo)
            .toString()
            .toStdString();
    out.transportError = std::string(kind ? kind : "NetworkError") + " from " + origin;
  }
  co_return out;
}

// Any HTTP status passes if the body is a JSON object, so callers must check the status
// themselves. After a success the status is certain to be set, and they may dereference it.
Result<Json> answerObject(const PanelReply& reply) {
  if (!reply.status) return Unexpected(reply.transportError);
  const std::string status = std::to_string(*reply.status);
  if (reply.body.isEmpty()) return Unexpected("empty answer (status " + status + ")");
  // With exceptions off, malformed text gives a discarded value, which the next check turns into
  // an error.
  Json body = Json::parse(reply.body.toStdString(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object())
    return Unexpected("the answer is not a JSON object (status " + status + ")");
  return body;
}

// The client is made once from a copy of the options, so a later install does not change it. If
// the options are missing, the throw leaves the static unset and the next call tries again.
PanelClient& PanelClient::instance() {
  static PanelClient* client = [] {
    if (!Installed()) throw std::logic_error("PanelClient used before install");
    return new PanelClient(*Installed());  // lives until the process ends
  }();
  return *client;
}

void PanelClient::install(PanelClientOptions options) { Installed() = std::move(options); }

bool PanelClient::installed() { return Installed().has_value(); }

PanelClient::PanelClient(PanelClientOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  network_ = controller::newNetworkAccessManager(*options_.state);
  userAgent_ = controller::defaultUserAgent(options_.appVersion);
}

PanelClient::~PanelClient() = default;

controller::Clock& PanelClient::clock() { return options_.state->clock(); }

// These setters go through Assign, which emits changed even when the new value equals the old one.
void PanelClient::setBootstrapConfig(std::optional<PanelBootstrapConfig> config) { Assign(bootstrap_, std::move(config)); }
void PanelClient::setGuestConfig(std::optional<PanelGuestConfig> config) { Assign(guest_, std::move(config)); }
void PanelClient::setCurrentUser(std::optional<PanelUser> user) { Assign(user_, std::move(user)); }
void PanelClient::setCurrentPlan(std::optional<Json> plan) { Assign(plan_, std::move(plan)); }
void PanelClient::setPlanList(std::vector<Json> plans) { Assign(plans_, std::move(plans)); }
void PanelClient::setNewerVersion(std::optional<Json> version) { Assign(newerVersion_, std::move(version)); }
void PanelClient::setLoginEmail(std::optional<std::string> email) { Assign(loginEmail_, std::move(email)); }
// Both values are stored before the single signal, so listeners never see a new token beside the
// old authorization data.
void PanelClient::setSignIn(std::optional<std::string> token, std::optional<std::string> authData) {
  token_ = std::move(token);
  authData_ = std::move(authData);
  emit changed();
}

// Without a selected domain the result is "http" with an empty host. For https, port 443 is left
// out but port 80 is kept, since only the scheme's own default is dropped.
PanelClient::BaseAddress PanelClient::panelBaseAddress() const {
  BaseAddress out{"http", "", std::nullopt};
  if (!bootstrap_ || !bootstrap_->selectedDomain) return out;
  const QUrl& d = *bootstrap_->selectedDomain;
  out.scheme = d.scheme();
  out.host = d.host();
  // Only the scheme's own default port is left out.
  if (d.port() != -1 && d.port() != defaultPort(d.scheme())) out.port = d.port();
  return out;
}

// Splitting a path with a leading slash gives an empty first word: "/api/v1" becomes "", "api",
// "v1". The empty words stay in this list; routeUrl skips them.
QStringList PanelClient::panelRoutePath(const QStringList& routeWords) const {
  const std::string api =
      bootstrap_ ? bootstrap_->effectiveApiPath() : std::string(kDefaultApiPath);
  QStringList out = QString::fromStdString(api).split('/');
  out.append(routeWords);
  return out;
}

QUrl PanelClient::routeUrl(const QStringList& routeWords,
                           const std::vector<std::pair<QString, QString>>& query) const {
  const BaseAddress base = panelBaseAddress();
  QUrl url;
  url.setScheme(base.scheme);
  url.setHost(base.host);
  if (base.port) url.setPort(*base.port);
  QString path;
  for (const auto& segment : panelRoutePath(routeWords))
    if (!segment.isEmpty()) path += "/" + segment;
  url.setPath(path);
  if (!query.empty()) {
    QUrlQuery q;
    for (const auto& [k, v] : query) q.addQueryItem(k, v);
    url.setQuery(q);
  }
  return url;
}

// Compares host names only, so a different port or scheme still matches. The custom domain counts
// only while its status is set.
bool PanelClient::IsPanelHost(const QString& host) const {
  if (!bootstrap_) return false;
  auto same = [&](const QUrl& u) { return u.host().compare(host, Qt::CaseInsensitive) == 0; };
  if (bootstrap_->selectedDomain && same(*bootstrap_->selectedDomain)) return true;
  for (const auto& d : bootstrap_->domains)
    if (same(d)) return true;
  if (bootstrap_->custDomain && bootstrap_->custDomain->status &&
      same(QUrl(QString::fromStdString(bootstrap_->custDomain->domain))))
    return true;
  return false;
}

QCoro::Task<QNetworkRequest> PanelClient::intercept(QNetworkRequest request) {
  const QUrl original = request.url();
  const QString originalHost = original.host();
  // This is a copy, because bootstrap_ may be replaced while the lookup below is awaited.
  const auto cust = bootstrap_ && bootstrap_->custDomain && bootstrap_->custDomain->status
                        ? bootstrap_->custDomain
                        : std::nullopt;
  if (cust) {
    // The domain must be written with its scheme: for bare "panel.test" QUrl sees only a path, the
    // host is empty and the rewrite is skipped.
    const QUrl customDomain(QString::fromStdString(cust->domain));
    const QString customHost = customDomain.host().toLower();
    // Only requests for the custom domain's own host go to its address.
    if (!customHost.isEmpty() && originalHost.compare(customHost, Qt::CaseInsensitive) == 0) {
      std::optional<QString> address;
      // A failed lookup and a name without addresses both leave the address empty, and the request
      // then goes on with its original host. A failure writes two console lines, the error and the
      // fallback.
      auto looked = co_await options_.lookup(QString::fromStdString(cust->ipDomain));
      if (!looked)
        consoleLine("DNS 解析错误: " + looked.error().Message());
      else
        address = *looked;
      if (!address) {
        consoleLine("无法解析 ipDomain: " + cust->ipDomain + " 的 IP 地址，使用原始地址");
      } else {
        QUrl rewritten = original;
        rewritten.setHost(*address);
        if (rewritten.port() == defaultPort(rewritten.scheme())) rewritten.setPort(-1);
        QString hostHeader = customHost;
        if (customDomain.port() != -1 && customDomain.port() != defaultPort(customDomain.scheme()))
          hostHeader += ":" + QString::number(customDomain.port());
        request.setUrl(rewritten);
        request.setRawHeader("host", hostHeader.toUtf8());
        // The certificate and SNI name the custom host; HTTP/2 would name the address in
        // :authority.
        request.setPeerVerifyName(customHost);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        consoleLine("请求被拦截并修改: 原始URL: " + logAddress(original) +
                    ", 新IP: " + address->toStdString() + ", 新Host: " + customHost.toStdString());
      }
    }
  }
  // The test uses the host from before the rewrite, because the looked-up address would not match
  // a panel host. For other hosts the null value removes a "Referer" that the caller had set.
  if (bootstrap_ && bootstrap_->selectedDomain && IsPanelHost(originalHost))
    request.setRawHeader("Referer", bootstrap_->selectedDomain->toString().toUtf8());
  else
    request.setRawHeader("Referer", QByteArray());
  consoleLine("最终请求 URL: " + logAddress(request.url()));
  consoleLine("最终请求头: " + HeaderLine(request));
  co_return request;
}

// The check comes first so that requests to other hosts keep their own headers, including
// "Referer", which intercept would remove.
QCoro::Task<QNetworkRequest> PanelClient::interceptPanelOnly(QNetworkRequest request) {
  if (!IsPanelHost(request.url().host())) co_return request;
  QNetworkRequest intercepted = co_await intercept(std::move(request));
  co_return intercepted;
}

// A POST without a body sends "{}", and a body given with another method is ignored. With signIn
// but no authorization data the request still goes out, just without the header, so callers check
// signedIn first.
QCoro::Task<PanelReply> PanelClient::send(QByteArray method, QUrl url, std::optional<Json> body,
                                          bool signIn) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(userAgent_));
  QByteArray payload;
  if (method == "POST") {
    request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    payload = QByteArray::fromStdString((body ? *body : Json::object()).dump());
  }
  if (signIn && authData_) request.setRawHeader("Authorization", QByteArray::fromStdString(*authData_));
  // The headers are set before this call because intercept prints the final header list.
  request = co_await intercept(std::move(request));
  co_return co_await transfer(*network_, clock(), std::move(request), std::move(method),
                              std::move(payload), options_.transferTimeout);
}

// Each value is written to the secure store before it leaves the preferences, so a failed write
// loses nothing. The flag is set only after all keys have passed; a later call therefore retries,
// and keys already moved are skipped because the preferences no longer hold them.
QCoro::Task<Result<>> PanelClient::MoveLegacySecrets() {
  if (legacyMoved_ || !options_.preferences) co_return Result<>();
  for (std::string_view key : {kUserTokenKey, kAuthDataKey, kSavedPasswordKey}) {
    auto old = options_.preferences->Read(key);
    if (!old) continue;
    auto written = co_await options_.secrets->write(std::string(key), *old);
    if (!written) co_return Unexpected(written.error());
    options_.preferences->Remove(key);
  }
  legacyMoved_ = true;
  co_return Result<>();
}

// Both values are read before setSignIn, so an error at any step leaves the sign-in in memory as
// it was. An entry that is absent without an error is passed on as none, and signedIn is then
// false.
QCoro::Task<> PanelClient::loadCredentials() {
  auto moved = co_await MoveLegacySecrets();
  if (!moved) {
    consoleLine("Error loading credentials: " + moved.error().Message());
    co_return;
  }
  auto token = co_await options_.secrets->read(std::string(kUserTokenKey));
  if (!token) {
    consoleLine("Error loading credentials: " + token.error().Message());
    co_return;
  }
  auto auth = co_await options_.secrets->read(std::string(kAuthDataKey));
  if (!auth) {
    consoleLine("Error loading credentials: " + auth.error().Message());
    co_return;
  }
  setSignIn(*token, *auth);
}

QCoro::Task<> PanelClient::saveCredentials() {
  // Copies taken before the first wait keep the two values from one sign-in together, even if it
  // changes during a write.
  const auto token = token_;
  const auto auth = authData_;
  for (const auto& [key, value] : {std::pair{kUserTokenKey, token}, std::pair{kAuthDataKey, auth}}) {
    // An absent value is skipped, not removed: an entry already in the store stays there.
    if (!value) continue;
    auto written = co_await options_.secrets->write(std::string(key), *value);
    if (!written) {
      consoleLine("Error saving credentials: " + written.error().Message());
      co_return;
    }
  }
}

// The memory is cleared only once every stored secret is gone. If a removal fails, the method
// returns early, the sign-in stays in memory and neither signal is sent.
QCoro::Task<> PanelClient::clearCredentials() {
  for (std::string_view key : {kUserTokenKey, kAuthDataKey, kSavedPasswordKey}) {
    auto removed = co_await options_.secrets->remove(std::string(key));
    if (!removed) {
      consoleLine("Error clearing credentials: " + removed.error().Message());
      co_return;
    }
  }
  options_.preferences->Remove(kSavedUsernameKey);
  // The fields are reset directly, not through their setters, so one changed signal covers them
  // all and signedOut follows when everything is already empty.
  token_.reset();
  authData_.reset();
  user_.reset();
  plans_.clear();
  emit changed();
  emit signedOut();
}

// The plan and the login email are cleared even when clearCredentials stopped early, since it
// reports no result. On success, changed is therefore sent twice.
QCoro::Task<> PanelClient::clearUserData() {
  co_await clearCredentials();
  plan_.reset();
  loginEmail_.reset();
  co_await saveLoginEmail();
  emit changed();
}

QCoro::Task<> PanelClient::saveLoginEmail() {
  if (!loginEmail_) co_return;
  if (!options_.preferences->Write(kLoginEmailKey, *loginEmail_))
    consoleLine("Error saving login email: the preferences refused the write");
}

// The email goes first: if the preferences refuse it, the password is not stored, so no new
// password is saved without its email.
QCoro::Task<> PanelClient::saveRememberedLogin(std::string email, std::string password) {
  if (!options_.preferences->Write(kSavedUsernameKey, email)) {
    consoleLine("Error saving login: the preferences refused the write");
    co_return;
  }
  auto written = co_await options_.secrets->write(std::string(kSavedPasswordKey), password);
  if (!written) consoleLine("Error saving login: " + written.error().Message());
}

QCoro::Task<PanelClient::SavedLogin> PanelClient::loadSavedLogin() {
  SavedLogin out;
  out.email = options_.preferences->Read(kSavedUsernameKey);
  auto moved = co_await MoveLegacySecrets();
  auto password = co_await options_.secrets->read(std::string(kSavedPasswordKey));
  // If the move failed, the password is withheld even when it could be read, and the move's error
  // is the one printed. The caller still gets the email.
  if (!moved || !password)
    consoleLine("Error loading saved login: " + (moved ? password.error() : moved.error()).Message());
  else
    out.password = *password;
  co_return out;
}

// The current user is replaced only after a complete read of a 200 answer; every other path
// returns a text and leaves it alone.
QCoro::Task<std::optional<std::string>> PanelClient::fetchUserInfo() {
  if (!signedIn()) co_return std::string("未登录");
  // The address is built before the co_await: GCC 12 cannot keep an initializer list of
  // string literals in a coroutine frame.
  const QUrl url = routeUrl({"user", "info"});
  PanelReply reply = co_await send("GET", url, std::nullopt, true);
  auto body = answerObject(reply);
  Result<PanelUser> user;
  if (!body) user = Unexpected(body.error());
  // Only a 200 answer is read as a user. Another status with a JSON body passes on to the message
  // branch below.
  if (body && *reply.status == 200) {
    auto it = body->find("data");
    // Absent "data" is handed over as null, leaving the verdict to the record reader.
    user = readPanelUser(it == body->end() ? Json() : *it);
  }
  if (!user) {
    consoleLine("Get user info error: " + user.error().Message());
    co_return "获取用户信息失败: " + user.error().Message();
  }
  if (*reply.status != 200) {
    auto it = body->find("message");
    if (it == body->end() || it->is_null()) co_return std::string("获取用户信息失败");
    co_return textForm(*it);
  }
  setCurrentUser(*user);
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> PanelClient::fetchSubscription() {
  if (!signedIn()) co_return std::string("未登录");
  const QUrl url = routeUrl({"user", "getSubscribe"});
  PanelReply reply = co_await send("GET", url, std::nullopt, true);
  // Writes the console line and builds the returned text in one step. A non-200 answer whose
  // message can be read bypasses it and returns that message without a console line.
  auto failed = [](const std::string& error) {
    consoleLine("Get subscribe error: " + error);
    return "获取订阅信息失败: " + error;
  };
  auto body = answerObject(reply);
  if (!body) co_return failed(body.error().Message());
  if (*reply.status != 200) {
    JsonFields f(*body, "answer");
    auto message = f.text("message");
    if (!f.ok()) co_return failed(f.error().Message());
    co_return message.value_or("获取订阅信息失败");
  }
  auto it = body->find("data");
  const Json data = it == body->end() ? Json() : *it;  // the reader holds a reference
  JsonFields f(data, "data");
  // Work starts from a copy of the current user, so fields this answer does not cover keep their
  // values.
  PanelUser user = user_.value_or(PanelUser{});
  // The order of the entries matters, because the loop stops after the first bad value: if "u" has
  // the wrong kind, the email and transfer_enable are already new while "d" and the rest stay old.
  // Each entry tests f.ok() and not the value, so an empty value read without an error also
  // replaces the old one.
  const std::function<void()> writes[] = {
      [&] { if (auto v = f.requiredText("email"); f.ok()) user.email = v; },
      [&] { if (auto v = f.requiredWhole("transfer_enable"); f.ok()) user.transferEnable = v; },
      [&] { if (auto v = f.requiredWhole("u"); f.ok()) user.u = v; },
      [&] { if (auto v = f.requiredWhole("d"); f.ok()) user.d = v; },
      [&] { if (auto v = f.whole("expired_at"); f.ok()) user.expiredAt = v; },
      [&] { if (auto v = f.whole("plan_id"); f.ok()) user.planId = v; },
      [&] { if (auto v = f.requiredText("token"); f.ok()) user.token = v; },
      [&] { if (auto v = f.requiredText("subscribe_url"); f.ok()) user.subscribeUrl = v; },
      [&] { if (auto v = f.whole("reset_day"); f.ok()) user.resetDay = v; },
  };
  for (const auto& write : writes) {
    if (!f.ok()) break;
    write();
  }
  // This comes before the error check so that the values read up to a bad one are kept. Without a
  // current user they are dropped, and no user is created from them.
  if (user_) setCurrentUser(user);
  if (!f.ok()) co_return failed(f.error().Message());
  // A null pointer stands for two cases that f.ok() tells apart: a "plan" of the wrong kind fails,
  // while an absent one leaves the current plan as it was.
  if (const Json* planValue = f.object("plan")) {
    auto plan = readPanelPlan(*planValue);
    if (!plan) co_return failed(plan.error().Message());
    setCurrentPlan(writePanelPlan(*plan));
  } else if (!f.ok()) {
    co_return failed(f.error().Message());
  }
  // Sends changed once more, which also notifies listeners when there was neither a user nor a
  // plan to set.
  onSubscriptionFetched();
  co_return std::nullopt;
}

QString PanelClient::loginEmailText() const {
  return loginEmail_ ? QString::fromStdString(*loginEmail_) : QString();
}
// Like the other map getters here, this builds a new map on each read and gives an empty one when
// the value is absent.
QVariantMap PanelClient::currentUserMap() const {
  return user_ ? MapOf(writePanelUser(*user_)) : QVariantMap();
}
QVariantMap PanelClient::bootstrapConfigMap() const {
  return bootstrap_ ? MapOf(writePanelBootstrapConfig(*bootstrap_)) : QVariantMap();
}
QVariantMap PanelClient::guestConfigMap() const {
  return guest_ ? MapOf(writePanelGuestConfig(*guest_)) : QVariantMap();
}
QVariantMap PanelClient::currentPlanMap() const { return plan_ ? MapOf(*plan_) : QVariantMap(); }
QVariantList PanelClient::planListValues() const {
  QVariantList out;
  for (const auto& p : plans_) out.push_back(MapOf(p));
  return out;
}
QVariantMap PanelClient::newerVersionMap() const {
  return newerVersion_ ? MapOf(*newerVersion_) : QVariantMap();
}

}  // namespace veyra::app::account
