// What the order pages reach outside themselves, process-wide and replaceable by tests: the
// panel client, the App's clock, the wall clock, the toast, the clipboard, the URL opener and
// the status polling. Unset entries fall back to the App's own.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

#include "app/account/order_polling.h"
#include "app/account/panel_client.h"
#include "app/account/panel_discovery.h"
#include "app/controller/clock.h"

namespace veyra::app::account {

struct OrderPagePorts {
  PanelClient* client = nullptr;
  controller::Clock* clock = nullptr;
  std::function<std::int64_t()> wallMs;  // milliseconds since the epoch
  std::function<void(QString)> toast;
  std::function<void(QString)> clipboard;
  UrlOpener* opener = nullptr;
  StatusPolling* polling = nullptr;
  // The App's subscription refresh after a paid order (the controller's checkSubscription).
  std::function<QCoro::Task<>()> checkSubscription;
};

// The ports as set (tests assign them before making a page).
OrderPagePorts& orderPagePorts();

// The entries with the App's defaults filled in.
PanelClient& orderClient();
controller::Clock& orderClock();
std::int64_t orderWallMs();
void orderToast(const QString& text);
void orderCopy(const QString& text);
UrlOpener& orderOpener();
// The polling with its success steps, set on first use: the celebration overlay, the
// subscription refresh port and the "支付成功" dialog.
StatusPolling& orderPolling();

}  // namespace veyra::app::account
