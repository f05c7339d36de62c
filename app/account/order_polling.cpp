/*
 * Asks the panel at a fixed interval whether orders are paid and runs the success steps when one
 * is. Starting makes an entry and arms its timer; the timer's callback arms the next period and
 * then starts Tick, unless that order's last check still runs. Tick awaits checkOrder and either
 * clears the checking mark or finishes the order and drops its entry. handled_ outlives the
 * entries, which is how a restarted order is recognised.
 */
#include "app/account/order_polling.h"

#include "app/account/orders.h"
#include "app/account/panel_client.h"

namespace veyra::app::account {
namespace {

std::shared_ptr<StatusPolling>& Installed() {
  static std::shared_ptr<StatusPolling> polling;
  return polling;
}

}  // namespace

bool orderCountsAsPaid(std::optional<std::int64_t> status) {
  return status && *status != 0 && *status != 2;
}

StatusPolling& StatusPolling::instance() {
  auto& polling = Installed();
  if (!polling)
    polling = std::make_shared<StatusPolling>(
        StatusPollingOptions{&PanelClient::instance(), &controller::SystemClock::instance()});
  return *polling;
}

void StatusPolling::install(std::shared_ptr<StatusPolling> polling) {
  Installed() = std::move(polling);
}

StatusPolling::StatusPolling(StatusPollingOptions options) : options_(options) {}

StatusPolling::~StatusPolling() { *alive_ = false; }

void StatusPolling::startStatusPolling(const std::string& tradeNo) {
  stopStatusPolling(tradeNo);
  // The subscript creates the entry; Arm does nothing for a number without one.
  polls_[tradeNo];
  Arm(tradeNo);
}

void StatusPolling::stopStatusPolling(const std::string& tradeNo) { polls_.erase(tradeNo); }

void StatusPolling::Arm(const std::string& tradeNo) {
  auto it = polls_.find(tradeNo);
  if (it == polls_.end()) return;
  it->second.timer = options_.clock->Start(options_.period, [this, tradeNo] {
    Arm(tradeNo);
    auto poll = polls_.find(tradeNo);
    if (poll == polls_.end() || poll->second.checking) return;
    poll->second.checking = true;
    Tick(tradeNo);
  });
}

QCoro::Task<> StatusPolling::Tick(std::string tradeNo) {
  // This copy of the shared flag lives in the coroutine's frame, so after each wait it can tell
  // whether the object still exists before a member is touched.
  const auto alive = alive_;
  const auto status = co_await checkOrder(*options_.client, tradeNo);
  if (!*alive) co_return;
  // The insert runs only for a paid status, and second is true only the first time a number goes
  // in.
  const bool paid = orderCountsAsPaid(status) && handled_.insert(tradeNo).second;
  if (paid) {
    if (celebration_) celebration_->showCelebration();
    // The entry keeps its checking mark during this wait, so later ticks start no second check.
    if (check_) co_await check_();
    if (!*alive) co_return;
    if (dialog_) dialog_(kPaidTitle, kPaidMessage);
    stopStatusPolling(tradeNo);
    ++finished_;
    co_return;
  }
  if (orderCountsAsPaid(status)) stopStatusPolling(tradeNo);  // handled by an earlier check
  // Looked up again because the order may have been stopped during the wait.
  auto poll = polls_.find(tradeNo);
  if (poll != polls_.end()) poll->second.checking = false;
  ++finished_;
}

}  // namespace veyra::app::account
