// The process-wide status polling of orders: one 3 s periodic check per trade number, tied to
// no sheet, until the panel reports the order paid (status 1, 3, 4 or a number outside the
// table) or a new start replaces it. Success is handled once per trade number (celebration,
// subscription refresh, then the "支付成功" dialog); a tick is skipped while that order's last
// check still runs.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/controller/clock.h"

namespace veyra::app::account {

class PanelClient;

// The full-window celebration after a paid order, a registration or a redeemed gift card.
class Celebration {
 public:
  virtual ~Celebration() = default;
  // Starts it (a running one restarts) and returns at once; without a window nothing happens.
  virtual void showCelebration() = 0;
};

inline constexpr char kPaidTitle[] = "支付成功";
inline constexpr char kPaidMessage[] = "您的订单已支付成功，服务已开通\n可能需要等待几分钟";

// Whether a status number of user/order/check counts as paid.
bool orderCountsAsPaid(std::optional<std::int64_t> status);

struct StatusPollingOptions {
  PanelClient* client = nullptr;
  controller::Clock* clock = nullptr;
  controller::Millis period{3000};
};

class StatusPolling {
 public:
  // The process's polling over PanelClient::instance() and the system clock, made on first use
  // unless installed.
  static StatusPolling& instance();
  static void install(std::shared_ptr<StatusPolling> polling);

  explicit StatusPolling(StatusPollingOptions options);
  ~StatusPolling();
  StatusPolling(const StatusPolling&) = delete;
  StatusPolling& operator=(const StatusPolling&) = delete;

  // The success steps; each may be left unset.
  void setCelebration(Celebration* celebration) { celebration_ = celebration; }
  void setCheckSubscription(std::function<QCoro::Task<>()> check) { check_ = std::move(check); }
  void setPaidDialog(std::function<void(std::string title, std::string message)> dialog) {
    dialog_ = std::move(dialog);
  }
  bool hasPaidDialog() const { return bool(dialog_); }

  void startStatusPolling(const std::string& tradeNo);
  void stopStatusPolling(const std::string& tradeNo);
  bool polling(const std::string& tradeNo) const { return polls_.count(tradeNo) != 0; }
  std::size_t pollCount() const { return polls_.size(); }
  // Checks that have ended, success steps included.
  std::size_t finishedChecks() const { return finished_; }

 private:
  struct Poll {
    std::unique_ptr<controller::Timer> timer;
    bool checking = false;
  };
  void Arm(const std::string& tradeNo);
  QCoro::Task<> Tick(std::string tradeNo);

  StatusPollingOptions options_;
  Celebration* celebration_ = nullptr;
  std::function<QCoro::Task<>()> check_;
  std::function<void(std::string, std::string)> dialog_;
  std::map<std::string, Poll> polls_;
  std::set<std::string> handled_;
  std::size_t finished_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::account
