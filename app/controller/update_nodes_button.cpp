/*
 * Drives the update button through idle, updating and done, and shows the clock-skew notice. A
 * press sets the updating flag and hands over to Refresh, which imports the subscription and ends
 * in onConfigUpdated or back at idle. Each change of look is announced through onChanged.
 */
#include "app/controller/update_nodes_button.h"

namespace veyra::app::controller {

UpdateNodesButton::UpdateNodesButton(GlobalState& state, ServiceAccount& account,
                                     MakeController makeController)
    : state_(state), account_(account), makeController_(std::move(makeController)) {}

// A refresh may still be suspended; it holds its own reference to this flag and finds out here
// that the button is gone.
UpdateNodesButton::~UpdateNodesButton() {
  *alive_ = false;
  resetTimer_.reset();
}

NodesButtonLook UpdateNodesButton::look() const {
  if (updating_) return {std::nullopt, "更新中...", false};
  if (done_) return {U'\uE15A', "更新成功", false};
  return {U'\uE514', "更新节点", true};
}

QCoro::Task<> UpdateNodesButton::press() {
  if (!look().pressable) co_return;
  updating_ = true;
  Changed();
  const auto user = account_.user();
  if (!user || user->subscribeUrl.empty()) {
    updating_ = false;  // nothing to refresh: back to idle at once
    Changed();
    co_return;
  }
  co_await Refresh(this, user->subscribeUrl, alive_);
}

// Static, with the address and the flag held by value in the coroutine frame, so it can resume
// after the button is destroyed.
QCoro::Task<> UpdateNodesButton::Refresh(UpdateNodesButton* self, std::string url,
                                         std::shared_ptr<bool> alive) {
  self->state_.showNotice("更新配置中");
  std::unique_ptr<AppController> controller =
      self->makeController_ ? self->makeController_() : nullptr;
  Result<> imported = Unexpected("no controller");
  if (controller) imported = co_await self->account_.applySubscribeUrl(*controller, url);
  // Must come before any use of self after the wait.
  if (!*alive) co_return;
  // The import reports its failures instead of raising: success only when it says so.
  if (imported) {
    self->onConfigUpdated();
    co_return;
  }
  self->updating_ = false;
  self->done_ = false;
  self->Changed();
  self->state_.showNotice("更新配置失败");
}

void UpdateNodesButton::onConfigUpdated() {
  done_ = true;
  updating_ = false;
  Changed();
  state_.showNotice("更新配置完成");
  // A new success drops the running timer, so the done look lasts its full time again.
  resetTimer_.reset();
  resetTimer_ = state_.clock().Start(kDoneShown, [this] {
    done_ = false;  // the timer dies with the button, so it still exists here
    Changed();
  });
}

// Cuts the ISO text after the seconds and replaces the "T" at index 10: "2026-03-01T09:05:07.000"
// gives "2026-03-01 09:05:07".
std::string localTimeText(const model::DateTime& time) {
  std::string iso = model::DateTime{time.microsSinceEpoch, false}.ToIso();
  iso = iso.substr(0, 19);
  if (iso.size() > 10) iso[10] = ' ';
  return iso;
}

QCoro::Task<> showClockSkewNotice(ModernDialog& dialog, bool skewed,
                                  std::optional<model::DateTime> serverTime, model::DateTime now) {
  if (!skewed || !serverTime) co_return;
  std::string message =
      "检测到您的系统时间与网络时间不同步，这可能会影响程序的正常运行。请校准您的系统时间。\n\n"
      "当前系统时间: " +
      localTimeText(now) + "\n服务器时间: " + localTimeText(*serverTime);
  co_await dialog.showModernDialog(U'\uE03A', "系统时间提示", std::move(message));
}

}  // namespace veyra::app::controller
