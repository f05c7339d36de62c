/*
 * Tests WindowControls against a recording port instead of a real window, and the platform rule
 * for drawing the header.
 */
#include "app/screens/widgets/window_controls.h"

#include <gtest/gtest.h>

namespace veyra::app::screens {
namespace {

// Writes each action to a log owned by the test, because the port itself is moved into the
// controls and is out of the test's hands afterwards.
struct FakePort : WindowControlsPort {
  explicit FakePort(std::vector<std::string>* log) : log(log) {}
  bool isMaximized() const override { return startMaximized; }
  bool isAlwaysOnTop() const override { return true; }
  void startDragging() override { log->push_back("drag"); }
  void maximize() override { log->push_back("maximize"); }
  void restore() override { log->push_back("restore"); }
  std::vector<std::string>* log;
  bool startMaximized = false;
};

TEST(WindowControls, DoubleClickTogglesTheKeptFlag) {
  const struct {
    bool startMaximized;
    std::vector<std::string> calls;  // after two toggles
  } cases[] = {{false, {"maximize", "restore"}}, {true, {"restore", "maximize"}}};
  for (const auto& c : cases) {
    // Declared before the controls, so it outlives the port that points to it.
    std::vector<std::string> log;
    auto port = std::make_unique<FakePort>(&log);
    port->startMaximized = c.startMaximized;
    WindowControls controls;
    controls.setPort(std::move(port));
    // setPort() asks at once, so no event loop is needed before this check.
    EXPECT_EQ(controls.maximized(), c.startMaximized);
    EXPECT_TRUE(controls.alwaysOnTop());
    controls.toggleMaximized();
    EXPECT_EQ(controls.maximized(), !c.startMaximized);
    controls.toggleMaximized();
    controls.startDrag();
    // Starting maximised, the full log is restore, maximize, drag.
    auto expected = c.calls;
    expected.push_back("drag");
    EXPECT_EQ(log, expected);
  }
}

TEST(WindowControls, NoHeaderOffMacOs) {
#if !defined(Q_OS_MACOS)
  // The streamed version shows which case failed.
  for (int v : {10, 11, 15}) EXPECT_FALSE(WindowControls::headerShown(v)) << v;
#else
  EXPECT_FALSE(WindowControls::headerShown(10));
  EXPECT_TRUE(WindowControls::headerShown(11));
#endif
}

}  // namespace
}  // namespace veyra::app::screens
