// The update-nodes button of the proxies page: refreshes the user's profile from the service
// subscription, with an idle, an updating and a done look; and the notice shown when the clock
// differs from network time.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/controller/app_controller.h"
#include "app/controller/desktop_services.h"
#include "app/controller/global_state.h"
#include "app/controller/service_account.h"

namespace veyra::app::controller {

struct NodesButtonLook {
  std::optional<char32_t> icon;  // none: the circular progress indicator
  std::string label;
  bool pressable = false;
  friend bool operator==(const NodesButtonLook&, const NodesButtonLook&) = default;
};

class UpdateNodesButton {
 public:
  static constexpr Millis kDoneShown{2000};
  using MakeController = std::function<std::unique_ptr<AppController>()>;

  // `makeController`: a controller of the button's own, over the app's state.
  UpdateNodesButton(GlobalState& state, ServiceAccount& account, MakeController makeController);
  ~UpdateNodesButton();

  // Starts one refresh unless one runs or the success look is shown.
  QCoro::Task<> press();
  // The success step: the done look for 2 s.
  void onConfigUpdated();

  bool updating() const { return updating_; }
  bool done() const { return done_; }
  NodesButtonLook look() const;
  std::function<void()> onChanged;  // the button rebuilds

 private:
  static QCoro::Task<> Refresh(UpdateNodesButton* self, std::string url,
                               std::shared_ptr<bool> alive);
  void Changed() {
    if (onChanged) onChanged();
  }

  GlobalState& state_;
  ServiceAccount& account_;
  MakeController makeController_;
  bool updating_ = false;
  bool done_ = false;
  std::unique_ptr<Timer> resetTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string localTimeText(const model::DateTime& time);

// The "系统时间提示" dialog when the clock is skewed and the server's time is known; else
// nothing.
QCoro::Task<> showClockSkewNotice(ModernDialog& dialog, bool skewed,
                                  std::optional<model::DateTime> serverTime,
                                  model::DateTime now = model::DateTime::Now());

}  // namespace veyra::app::controller
