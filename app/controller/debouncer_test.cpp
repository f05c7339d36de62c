#include "app/controller/debouncer.h"

#include <gtest/gtest.h>

#include <QObject>

#include "app/model/utils.h"

namespace veyra::app::controller {
namespace {

using model::DebounceTag;

TEST(Debouncer, OneRunPerTagAfterTheQuietPeriodAndAStartedRunIsKept) {
  ManualClock clock;
  Debouncer d(clock);
  std::vector<std::string> runs;
  d.debounce(DebounceTag::checkIp, [&] { runs.push_back("a1"); });
  clock.Advance(Millis(500));
  d.debounce(DebounceTag::checkIp, [&] { runs.push_back("a2"); });
  d.debounce(
      DebounceTag::handleWill, [&] { runs.push_back("b"); }, Millis(100));
  clock.Advance(Millis(599));
  EXPECT_EQ(runs, (std::vector<std::string>{"b"}));
  clock.Advance(Millis(1));
  EXPECT_EQ(runs, (std::vector<std::string>{"b", "a2"}));
  EXPECT_FALSE(d.pending(DebounceTag::checkIp));

  // A run that asks for its own tag again arms a new run and is not cut short.
  int started = 0;
  std::function<void()> again = [&] {
    ++started;
    if (started == 1) d.debounce(DebounceTag::checkIp, again);
    runs.push_back("after request");
  };
  d.debounce(DebounceTag::checkIp, again);
  clock.Advance(Millis(600));
  EXPECT_EQ(runs.back(), "after request");
  EXPECT_TRUE(d.pending(DebounceTag::checkIp));
  clock.Advance(Millis(600));
  EXPECT_EQ(started, 2);

  // A cancelled run never comes; the next request arms again.
  d.debounce(DebounceTag::checkIp, [&] { runs.push_back("cancelled"); });
  d.cancelDebounce(DebounceTag::checkIp);
  clock.Advance(Millis(1000));
  EXPECT_NE(runs.back(), "cancelled");
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

class RecordingFrames final : public FrameSource {
 public:
  void holdFrames() override { events.push_back("hold"); }
  void releaseFrames() override { events.push_back("release"); }
  void requestFrame() override { events.push_back("frame"); }
  std::vector<std::string> events;
};

struct PauseFixture {
  PauseFixture() {
    model::SetAppLogSink([this](const model::Log& l) { log.push_back(l.payload.value_or("")); });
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
  f.clock.Advance(Millis(5000));
  EXPECT_EQ(f.log.size(), 1u);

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
