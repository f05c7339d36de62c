// The render pause: no frames while the window is not seen, with the app-lifecycle handler that
// drives it and the hover that lifts it.
#pragma once

#include <QProperty>
#include <Qt>
#include <functional>
#include <vector>

#include "app/controller/debouncer.h"

namespace veyra::app::controller {

// The UI's frame production: the render pause holds and releases it.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual void holdFrames() = 0;     // produce no frames until released
  virtual void releaseFrames() = 0;  // give the frame callbacks back
  virtual void requestFrame() = 0;   // ask for one new frame
};

// What the pause drives outside the UI: the service-subscription watch and the preference save.
struct RenderPauseHooks {
  std::function<void()> savePreferences;
  std::function<void()> startSubscriptionWatch;
  std::function<void()> stopSubscriptionWatch;
};

class RenderPause {
 public:
  static constexpr Millis kQuiet{5000};
  RenderPause(Debouncer& debouncer, RenderPauseHooks hooks)
      : debouncer_(debouncer), hooks_(std::move(hooks)) {}

  void setFrameSource(FrameSource* source) { frames_ = source; }
  FrameSource* frameSource() const { return frames_; }

  // Animations and timers bind to this flag.
  QBindable<bool> bindableRenderPaused() { return QBindable<bool>(&renderPaused_); }
  bool renderPaused() const { return renderPaused_.value(); }

  void scheduleRenderPause();
  void pauseRendering();
  void resumeRendering();
  void cancelPauseAndResume();
  // Active: resumed; Inactive: inactive; Hidden: hidden; Suspended: paused.
  void onAppLifecycleChanged(Qt::ApplicationState state);
  // The pointer moved over the app's view with no button pressed.
  void onHover() { cancelPauseAndResume(); }

  // Runs `fn` after the next frame; while paused it waits for the resume and its frame.
  void afterNextFrame(std::function<void()> fn);
  // The frame source reports a drawn frame.
  void frameDrawn();
  std::size_t queuedAfterFrame() const { return afterFrame_.size(); }

 private:
  Debouncer& debouncer_;
  RenderPauseHooks hooks_;
  FrameSource* frames_ = nullptr;
  QProperty<bool> renderPaused_{false};
  std::vector<std::function<void()>> afterFrame_;
};

}  // namespace veyra::app::controller
