/*
 * Adapts the panel client to the controller's service account interface and adds the subscription
 * import and the clock check. User data is copied from the client on each request, and addresses
 * go through one hand-over object that asks the client for its selected domain.
 */
#include "app/account/panel_account.h"

#include "app/account/console.h"
#include "app/controller/update_nodes_button.h"

namespace veyra::app::account {

PanelAccount::PanelAccount(PanelClient& client)
    : client_(client), handOver_([&client]() -> std::optional<QUrl> {
        // Looked up when the hand-over calls it, so a configuration that arrives after
        // construction is used. The client must outlive this account.
        const auto& config = client.bootstrapConfig();
        return config ? config->selectedDomain : std::nullopt;
      }) {}

std::optional<controller::PanelUser> PanelAccount::user() const {
  const auto& user = client_.currentUser();
  if (!client_.signedIn() || !user) return std::nullopt;
  controller::PanelUser out;
  out.planId = user->planId;
  out.transferEnable = user->transferEnable;
  out.u = user->u;
  out.d = user->d;
  out.expiredAt = user->expiredAt;
  out.subscribeUrl = user->subscribeUrl.value_or("");
  return out;
}

QCoro::Task<std::string> PanelAccount::fetchSubscription() {
  // The client reports a failure text or nothing; here an empty text means success.
  std::optional<std::string> failure = co_await client_.fetchSubscription();
  co_return failure.value_or("");
}

QCoro::Task<Result<>> PanelAccount::applySubscribeUrl(controller::AppController& controller,
                                                      std::string url) {
  Result<> result = co_await handOver_.apply(controller, std::move(url));
  co_return result;
}

void importSubscription(PanelAccount& account, controller::AppController& controller) {
  const auto user = account.user();
  if (!user || user->subscribeUrl.empty() || !controller::hasActiveSubscription(*user)) return;
  consoleLine("发现用户订阅URL，开始更新配置");
  // A QCoro task starts running when called, so it needs no co_await. The address is passed by
  // value and outlives the local user.
  account.applySubscribeUrl(controller, user->subscribeUrl);
}

QCoro::Task<> checkClock(NetworkTimeCheck check, controller::ModernDialog& dialog) {
  // Copied first, because `check` is moved away on the next line.
  const auto wall = check.wallMillis;
  const NetworkTime time = co_await checkNetworkTime(std::move(check));
  std::optional<model::DateTime> server;
  // Both times become microseconds: seconds times 1000000 here, milliseconds times 1000 below.
  if (time.serverTime) server = model::DateTime{*time.serverTime * 1000000, false};
  co_await controller::showClockSkewNotice(dialog, time.skewed, server,
                                           model::DateTime{wall() * 1000, false});
}

}  // namespace veyra::app::account
