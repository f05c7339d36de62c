/*
 * Compares a time service's clock with the computer's and tells whether they are too far apart.
 * checkNetworkTime makes one request over a network manager built from the global state, cuts the
 * JSON object out of the answer and compares whole seconds. A path that yields no usable time
 * returns the default NetworkTime, so a caller sees no skew instead of an error.
 */
#include "app/account/network_time.h"

#include <QDateTime>
#include <QNetworkRequest>
#include <QUrl>

#include "app/account/console.h"
#include "app/account/json_fields.h"
#include "app/account/panel_client.h"
#include "app/controller/global_state.h"
#include "app/controller/http_proxy.h"

namespace veyra::app::account {

std::int64_t systemWallMillis() { return QDateTime::currentMSecsSinceEpoch(); }

QCoro::Task<NetworkTime> checkNetworkTime(NetworkTimeCheck check) {
  if (check.timeService.empty()) co_return NetworkTime{};
  auto network = controller::newNetworkAccessManager(*check.state);
  QUrl url(QString::fromStdString(check.timeService + "/checktime"));
  url.setQuery(QStringLiteral("otype=json"));
  PanelReply reply = co_await transfer(*network, check.state->clock(), QNetworkRequest(url),
                                       "GET", {}, check.timeout);
  auto failed = [](const std::string& error) {
    consoleLine("Error checking network time: " + error);
    return NetworkTime{};
  };
  if (!reply.status) co_return failed(reply.transportError);
  if (*reply.status != 200) co_return NetworkTime{};
  const std::string body = reply.body.toStdString();
  const auto open = body.find('{');
  const auto close = body.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    co_return failed("the answer holds no JSON object");
  // With exceptions turned off, broken text gives a discarded value instead of throwing out of the
  // coroutine.
  const Json value = Json::parse(body.substr(open, close - open + 1), nullptr, false);
  JsonFields fields(value, "the time answer");
  const std::int64_t t = fields.requiredWhole("t");
  if (!fields.ok()) co_return failed(fields.error().Message());
  // The division drops the milliseconds: 1000999 ms counts as second 1000.
  const std::int64_t now = check.wallMillis() / 1000;
  const std::int64_t skew = t > now ? t - now : now - t;
  co_return NetworkTime{skew > 40, t};
}

}  // namespace veyra::app::account
