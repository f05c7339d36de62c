/*
 * Holds frame production back once the app has been out of use for a quiet period, and lifts the
 * hold at once when it is used again. pauseRendering and resumeRendering return early when the
 * flag already has their value, so repeated requests reach neither the frame source nor the hooks.
 * Callbacks queued for the next frame survive a pause.
 */
#include "app/controller/render_pause.h"

#include "app/model/utils.h"

namespace veyra::app::controller {

void RenderPause::scheduleRenderPause() {
  debouncer_.debounce(
      model::DebounceTag::renderPause, [this] { pauseRendering(); }, kQuiet);
}

void RenderPause::pauseRendering() {
  if (renderPaused_.value()) return;
  renderPaused_ = true;
  if (frames_) frames_->holdFrames();
  model::appLog("pause");
  if (hooks_.stopSubscriptionWatch) hooks_.stopSubscriptionWatch();
}

void RenderPause::resumeRendering() {
  if (!renderPaused_.value()) return;
  renderPaused_ = false;
  if (frames_) {
    frames_->releaseFrames();
    frames_->requestFrame();
  }
  model::appLog("resume");
  if (hooks_.startSubscriptionWatch) hooks_.startSubscriptionWatch();
}

void RenderPause::cancelPauseAndResume() {
  debouncer_.cancelDebounce(model::DebounceTag::renderPause);
  resumeRendering();
}

void RenderPause::onAppLifecycleChanged(Qt::ApplicationState state) {
  if (state == Qt::ApplicationSuspended || state == Qt::ApplicationInactive) {
    if (hooks_.savePreferences) hooks_.savePreferences();
    scheduleRenderPause();
  } else {
    cancelPauseAndResume();
  }
}

void RenderPause::afterNextFrame(std::function<void()> fn) {
  afterFrame_.push_back(std::move(fn));
  if (!renderPaused_.value() && frames_) frames_->requestFrame();
}

void RenderPause::frameDrawn() {
  if (renderPaused_.value()) return;  // held until the resume's frame
  // The queue is emptied before the callbacks run: one that calls afterNextFrame adds to the fresh
  // member, not to the vector being looped over.
  auto due = std::exchange(afterFrame_, {});
  for (auto& fn : due) fn();
}

}  // namespace veyra::app::controller
