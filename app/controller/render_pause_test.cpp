/*
 * Drives RenderPause on a manually advanced clock and checks what reaches the frame source, the
 * hooks, the log and the bound flag. The fixture records each of these as a list of texts, so a
 * test can compare order as well as content. Time moves only through Advance, which lets the tests
 * stop one millisecond short of the quiet period.
 */
#include "app/controller/render_pause.h"

#include <gtest/gtest.h>

#include "app/model/utils.h"

namespace veyra::app::controller {
namespace {

class RecordingFrames final : public FrameSource {
 public:
  void holdFrames() override { events.push_back("hold"); }
  void releaseFrames() override { events.push_back("release"); }
  void requestFrame() override { events.push_back("frame"); }
  std::vector<std::string> events;
};

struct PauseFixture {
  // The sink captures this, so the destructor has to remove it before the log member goes away.
  PauseFixture() {
    model::SetAppLogSink([this](const model::Log& l) { log.push_back(l.payload.value_or("")); });
    // frames is declared after pause, so its address is handed over here, when all members have
    // been built.
    pause.setFrameSource(&frames);
  }
  ~PauseFixture() { model::SetAppLogSink(nullptr); }
  ManualClock clock;
  Debouncer debouncer{clock};
  std::vector<std::string> hooks;
  RenderPause pause{debouncer, RenderPauseHooks{[this] { hooks.push_back("save"); },
                                                [this] { hooks.push_back("watch started"); },
                                                [this] { hooks.push_back("watch stopped"); }}};
  RecordingFrames frames;
  std::vector<std::string> log;
};

TEST(RenderPause, APauseCancelledWithinTheQuietPeriodNeverComes) {
  PauseFixture f;
  f.pause.scheduleRenderPause();
  // 4999 ms is one short of kQuiet (5000); the later 10000 ms go well past the point where the
  // first request would have fired.
  f.clock.Advance(Millis(4999));
  f.pause.cancelPauseAndResume();
  f.clock.Advance(Millis(10000));
  EXPECT_FALSE(f.pause.renderPaused());
  EXPECT_TRUE(f.frames.events.empty());
  EXPECT_TRUE(f.hooks.empty());
  EXPECT_TRUE(f.log.empty());
}

TEST(RenderPause, LifecycleInactiveSavesAndPausesLaterHiddenResumes) {
  PauseFixture f;
  bool bound = false;
  // The notifier has to stay in a named variable: destroying it ends the subscription.
  QPropertyNotifier notifier =
      f.pause.bindableRenderPaused().addNotifier([&] { bound = f.pause.renderPaused(); });

  f.pause.onAppLifecycleChanged(Qt::ApplicationInactive);
  EXPECT_EQ(f.hooks, (std::vector<std::string>{"save"}));
  f.clock.Advance(Millis(4999));
  EXPECT_FALSE(f.pause.renderPaused());
  f.clock.Advance(Millis(1));
  EXPECT_TRUE(f.pause.renderPaused());
  EXPECT_TRUE(bound);
  EXPECT_EQ(f.hooks, (std::vector<std::string>{"save", "watch stopped"}));
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_EQ(f.log[0], "[veyra] pause");
  EXPECT_EQ(f.frames.events, (std::vector<std::string>{"hold"}));

  // A second pause request while paused changes nothing.
  f.pause.onAppLifecycleChanged(Qt::ApplicationSuspended);
  // The debounce fires again here, but pauseRendering returns early because the flag is already
  // set, so no second log line or hold appears.
  f.clock.Advance(Millis(5000));
  EXPECT_EQ(f.log.size(), 1u);

  // Hidden is neither Suspended nor Inactive, so it takes the handler's other branch and resumes.
  f.pause.onAppLifecycleChanged(Qt::ApplicationHidden);
  EXPECT_FALSE(f.pause.renderPaused());
  EXPECT_FALSE(bound);
  EXPECT_EQ(f.hooks.back(), "watch started");
  EXPECT_EQ(f.log.back(), "[veyra] resume");
  EXPECT_EQ(f.frames.events, (std::vector<std::string>{"hold", "release", "frame"}));
}

TEST(RenderPause, AHoverAfterAPauseResumesAndArmsNoNewPause) {
  PauseFixture f;
  f.pause.onHover();  // not paused: nothing
  EXPECT_TRUE(f.log.empty());
  f.pause.scheduleRenderPause();
  f.clock.Advance(Millis(5000));
  ASSERT_TRUE(f.pause.renderPaused());
  f.pause.onHover();
  EXPECT_FALSE(f.pause.renderPaused());
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  f.clock.Advance(Millis(60000));
  EXPECT_FALSE(f.pause.renderPaused());
  EXPECT_EQ(f.log, (std::vector<std::string>{"[veyra] pause", "[veyra] resume"}));
}

TEST(RenderPause, AfterFrameCallbacksWaitWhilePaused) {
  PauseFixture f;
  int ran = 0;
  f.pause.afterNextFrame([&] { ++ran; });
  f.pause.frameDrawn();
  EXPECT_EQ(ran, 1);
  f.pause.pauseRendering();
  f.pause.afterNextFrame([&] { ++ran; });
  f.pause.frameDrawn();  // a frame already under way when the pause came
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(f.pause.queuedAfterFrame(), 1u);
  f.pause.resumeRendering();
  f.pause.frameDrawn();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(f.pause.queuedAfterFrame(), 0u);
}

}  // namespace
}  // namespace veyra::app::controller
