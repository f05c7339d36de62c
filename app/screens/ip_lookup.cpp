/*
 * Asks a list of web services in turn for the public address and its country, and publishes the
 * outcome in one process-wide holder. A change of checkIpNumProvider passes through a possible
 * hold and a debounce to runIpCheck, which marks the holder as testing and starts Run; Run awaits
 * the lookup and stores what it returns. The running lookup and the controller share a cancel
 * handle, so a newer request can abort the one in flight. Views are told through the holder's
 * changed signal.
 */
#include "app/screens/ip_lookup.h"

#include <qcoro/qcoronetworkreply.h>

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "app/controller/app_paths.h"
#include "app/controller/http_proxy.h"
#include "app/model/utils.h"
#include "app/screens/app_root.h"
#include "app/screens/dashboard_cards.h"

namespace veyra::app::screens {
namespace {

// The service's address without its query (an entry may carry a key there).
std::string ServiceName(const std::string& url) {
  // The fragment and user info are dropped as well, since the result goes into log lines.
  QUrl u(QString::fromStdString(url));
  u.setQuery(QString());
  u.setFragment(QString());
  u.setUserInfo(QString());
  return u.toString().toStdString();
}

}  // namespace

std::vector<IpService> defaultIpServices() {
  return {{"https://ipapi.co/json/", "country_code"},
          {"https://ipwho.is/", "country_code"},
          {"https://api.ip.sb/geoip", "country_code"},
          {"https://ipwhois.app/json/", "country_code"},
          {"https://ipinfo.io/json", "country"}};
}

std::vector<IpService> ipServicesFrom(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return defaultIpServices();
  // With exceptions off, malformed text yields a discarded value, which is not an array and so
  // leads to the defaults.
  const model::Json table = model::Json::parse(file.readAll().toStdString(), nullptr, false);
  if (!table.is_array() || table.empty()) return defaultIpServices();
  std::vector<IpService> out;
  for (const auto& entry : table) {
    // One bad entry rejects the whole table, so a list is never used in part. A missing country
    // key is milder and falls back to "country_code".
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string())
      return defaultIpServices();
    IpService service{entry["url"].get<std::string>(), "country_code"};
    if (entry.contains("country") && entry["country"].is_string())
      service.countryKey = entry["country"].get<std::string>();
    out.push_back(std::move(service));
  }
  return out;
}

void IpCancelHandle::cancel() {
  if (cancelled_) return;
  // Set before the signal, so code that runs because of the abort already sees cancelled() as
  // true. Repeated calls do nothing.
  cancelled_ = true;
  emit cancelRequested();
}

IpLookupClient& IpLookupClient::instance() {
  // Built on the first call, so the service file is read once per process and AppRoot must exist
  // by then.
  static IpLookupClient client(
      AppRoot::instance()->state(),
      ipServicesFrom(QDir(QString::fromStdString(controller::AppPaths::instance().homeDirectory()))
                         .filePath(QStringLiteral("ip-lookup.json"))));
  return client;
}

IpLookupClient::IpLookupClient(const controller::GlobalState& state,
                               std::vector<IpService> services, controller::Millis timeout)
    : network_(controller::newNetworkAccessManager(state)),
      services_(std::move(services)),
      timeout_(timeout) {}

QCoro::Task<Result<std::optional<model::IpInfo>>> IpLookupClient::checkIp(
    std::shared_ptr<IpCancelHandle> cancel) {
  // The coroutine iterates over its own copy, which stays valid across the suspensions below.
  const std::vector<IpService> services = services_;
  for (const IpService& service : services) {
    if (cancel->cancelled()) co_return Unexpected("cancelled");
    QNetworkRequest request(QUrl(QString::fromStdString(service.url)));
    request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(kUserAgent));
    request.setRawHeader("Accept", "application/json");
    // Applies to each request separately, so several silent services add up their waits.
    request.setTransferTimeout(int(timeout_.count()));
    std::unique_ptr<QNetworkReply> reply(network_->get(request));
    QPointer<QNetworkReply> guard(reply.get());
    auto link = QObject::connect(cancel.get(), &IpCancelHandle::cancelRequested, reply.get(),
                                 [guard] {
                                   if (guard) guard->abort();
                                 });
    co_await reply.get();
    QObject::disconnect(link);
    // Checked before the reply's error: an abort and a transfer timeout both report
    // OperationCanceledError, and a cancelled lookup must stop here instead of being logged as
    // timed out and moving on to the next service.
    if (cancel->cancelled()) co_return Unexpected("cancelled");
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const std::string name = ServiceName(service.url);
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
      std::string text = name + ": ";
      // The status is 0 when no HTTP answer arrived, and then the network error text is logged
      // instead.
      text += status ? "status " + std::to_string(status)
                     : reply->errorString().toStdString();
      if (reply->error() == QNetworkReply::OperationCanceledError) text = name + ": timed out";
      model::appLog("checkIp error ===> " + text);
      continue;
    }
    const QByteArray body = reply->readAll();
    if (status != 200 || body.isEmpty()) continue;
    const model::Json answer = model::Json::parse(body.toStdString(), nullptr, false);
    Result<model::IpInfo> info =
        answer.is_discarded() ? Result<model::IpInfo>(Unexpected("invalid json"))
                              : model::ipInfoFromJson(answer, service.countryKey);
    if (!info) {
      model::appLog("checkIp error ===> " + name + ": " + info.error().Message());
      continue;
    }
    co_return std::optional<model::IpInfo>(std::move(*info));
  }
  // Every service was tried without a usable answer. This is a success holding nothing, which Run
  // tells apart from the error that means cancelled.
  co_return std::optional<model::IpInfo>();
}

NetworkDetectionHolder& NetworkDetectionHolder::instance() {
  static NetworkDetectionHolder holder;
  return holder;
}

void NetworkDetectionHolder::set(model::NetworkDetectionState value) {
  // An equal value emits nothing, so setting the testing state again does not notify listeners
  // twice.
  if (value == value_) return;
  value_ = std::move(value);
  emit changed();
}

NetworkDetectionHolder& networkDetectionState() { return NetworkDetectionHolder::instance(); }

NetworkDetectionController::NetworkDetectionController(QObject* parent)
    : NetworkDetectionController(
          AppRoot::instance()->state(),
          [](std::shared_ptr<IpCancelHandle> cancel) {
            return IpLookupClient::instance().checkIp(std::move(cancel));
          },
          parent) {}

NetworkDetectionController::NetworkDetectionController(controller::GlobalState& state,
                                                       Lookup lookup, QObject* parent)
    : ScreenState(state.clock(), parent), state_(state), lookup_(std::move(lookup)) {
  connection_ = connect(&networkDetectionState(), &NetworkDetectionHolder::changed, this,
                        &NetworkDetectionController::stateChanged);
  listen(state.providers().checkIpNumProvider, [this](std::int64_t prev, std::int64_t next) {
    if (prev != next) scheduleIpCheck();
  });
}

NetworkDetectionController::~NetworkDetectionController() {
  *alive_ = false;
  disconnect(connection_);
  // The debounced callback captures this controller, so it is withdrawn before the members go.
  state_.debouncer().cancelDebounce(model::DebounceTag::checkIp);
  release();
}

QString NetworkDetectionController::ip() const {
  const auto& info = networkDetectionState().value().ipInfo;
  return info ? QString::fromStdString(info->ip) : QString();
}

QString NetworkDetectionController::flag() const {
  const auto& info = networkDetectionState().value().ipInfo;
  return info ? countryFlag(QString::fromStdString(info->countryCode)) : QString();
}

void NetworkDetectionController::scheduleIpCheck() {
  if (holdUntil_ && clock().Now() < *holdUntil_) {
    // Requests during the hold share one timer, so many changes lead to a single check when it
    // ends.
    if (!pending(holdTimer_))
      holdTimer_ = after(std::chrono::duration_cast<controller::Millis>(*holdUntil_ - clock().Now()),
                         [this] { AfterHold(); });
    return;
  }
  AfterHold();
}

void NetworkDetectionController::AfterHold() {
  // The running lookup is stopped at once, not after the debounce, so an outdated answer is not
  // waited for.
  if (cancel_) cancel_->cancel();
  cancel_.reset();
  std::weak_ptr<bool> alive = alive_;
  state_.debouncer().debounce(model::DebounceTag::checkIp, [this, alive] {
    if (auto a = alive.lock(); a && *a) runIpCheck();
  });
}

void NetworkDetectionController::runIpCheck() {
  if (!state_.providers().initProvider.Read()) return;
  const bool isStart = state_.providers().runTimeProvider.Read().has_value();
  // Nothing was running at the last check and nothing is now, so the known address is kept and no
  // request is sent.
  if (lastIsStart_ == false && !isStart && networkDetectionState().value().ipInfo) return;
  // A timer left by an earlier failed check would otherwise end the testing state of this one.
  cancel(giveUpTimer_);
  networkDetectionState().set({true, std::nullopt});
  lastIsStart_ = isStart;
  if (cancel_) cancel_->cancel();
  cancel_ = std::make_shared<IpCancelHandle>();
  Run(cancel_);
}

QCoro::Task<> NetworkDetectionController::Run(std::shared_ptr<IpCancelHandle> cancel) {
  // Copied into the coroutine before it suspends, because the controller may be destroyed during
  // the lookup. Its members are used afterwards only if *alive still holds; the holder is static
  // and needs no such check.
  auto alive = alive_;
  auto result = co_await lookup_(cancel);
  if (!result) {
    // A newer check cancelled this one and will end the testing state.
    networkDetectionState().set({true, std::nullopt});
    co_return;
  }
  if (*result) {
    networkDetectionState().set({false, std::move(*result)});
    // Only a found address starts the hold; after a failure the next request goes straight to the
    // debounce.
    if (*alive) holdUntil_ = clock().Now() + kHold;
    co_return;
  }
  // No service answered: the testing state stays on for kGiveUp before the empty result is shown,
  // unless a new check starts first and cancels this timer.
  if (*alive) giveUpTimer_ = after(kGiveUp, [] { networkDetectionState().set({false, std::nullopt}); });
}

}  // namespace veyra::app::screens
