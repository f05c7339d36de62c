// The controller's service account over the panel client: the signed-in user's record, the
// subscription read, and the hand-over of the subscription address as a profile. Also the two
// steps the account adds to the controller's start-up after sign-in.
#pragma once

#include <qcoro/qcorotask.h>

#include "app/account/network_time.h"
#include "app/account/panel_client.h"
#include "app/account/subscription.h"
#include "app/controller/desktop_services.h"
#include "app/controller/service_account.h"

namespace veyra::app::account {

class PanelAccount final : public controller::ServiceAccount {
 public:
  // The hand-over moves addresses onto the client's selected panel domain.
  explicit PanelAccount(PanelClient& client);

  bool hasSignIn() const override { return client_.signedIn(); }
  // None while signed out, whatever record the client still holds.
  std::optional<controller::PanelUser> user() const override;
  QCoro::Task<std::string> fetchSubscription() override;
  QCoro::Task<Result<>> applySubscribeUrl(controller::AppController& controller,
                                          std::string url) override;

  PanelClient& client() { return client_; }

 private:
  PanelClient& client_;
  SubscriptionHandOver handOver_;
};

// The import step: with a usable subscription and a non-empty address, the console line
// "发现用户订阅URL，开始更新配置" and the hand-over started (not waited for).
void importSubscription(PanelAccount& account, controller::AppController& controller);

// The clock step: the network time check, then the "系统时间提示" notice when it is skewed.
QCoro::Task<> checkClock(NetworkTimeCheck check, controller::ModernDialog& dialog);

}  // namespace veyra::app::account
