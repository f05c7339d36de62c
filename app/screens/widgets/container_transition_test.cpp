/*
 * Checks the transition at two levels: a table feeds containerFrame() fixed values and status
 * pairs, then a live object is run with its real animation and watched through signal spies. The
 * second test is one sequence in which each step starts from the state the previous one left, so
 * its steps cannot be reordered freely.
 */
#include "app/screens/widgets/container_transition.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/screens/widgets/motion_curves.h"

namespace veyra::app::screens {
namespace {

using S = AnimationStatus;
const QRectF kClosed(0, 100, 420, 56), kOpen(0, 0, 420, 700);

TEST(ContainerTransition, CurveAndFadesByDirection) {
  const double c5 = curves::fastOutSlowIn().valueForProgress(0.5);
  // A curved value of -1 marks a row that checks only the fade. The fades follow from the weights:
  // opening at 0.3 lies half-way between 0.2 and 0.4, closing at 0.7 half-way between 0.6 and 0.8.
  const struct {
    const char* name;
    double value;
    S last, current;
    double curved, openOpacity;
  } cases[] = {
      {"closed", 0, S::dismissed, S::dismissed, 0, 0},
      {"forward half-way", 0.5, S::dismissed, S::forward, c5, 1},
      {"forward, page fading in", 0.3, S::dismissed, S::forward, -1, 0.5},
      {"forward, page still hidden at 20 %", 0.2, S::dismissed, S::forward, -1, 0},
      {"reversed half-way keeps the forward curve", 0.5, S::forward, S::reverse, c5, 1},
      {"closing from open starts where it stood", 1, S::completed, S::reverse, 1, 1},
      {"closing flips the curve", 0.5, S::completed, S::reverse, 1 - c5, 0},
      {"closing fades the page out early", 0.7, S::completed, S::reverse, -1, 0.5},
  };
  for (const auto& c : cases) {
    const ContainerFrame f = containerFrame(c.value, c.last, c.current, kClosed, kOpen);
    if (c.curved >= 0) {
      // The top edge runs from 100 to 0, hence 100 * (1 - curved).
      EXPECT_NEAR(f.rect.y(), 100 * (1 - c.curved), 1e-9) << c.name;
      EXPECT_NEAR(f.rect.height(), 56 + (700 - 56) * c.curved, 1e-9) << c.name;
    }
    EXPECT_NEAR(f.openOpacity, c.openOpacity, 1e-9) << c.name;
    EXPECT_EQ(f.closedOpacity, 1) << c.name;
  }
}

TEST(ContainerTransition, RunsBothWaysAndTracksStatus) {
  ContainerTransition t;
  t.setClosedRect(kClosed);
  t.setOpenRect(kOpen);
  QSignalSpy opened(&t, &ContainerTransition::opened);
  QSignalSpy dismissed(&t, &ContainerTransition::dismissed);
  t.open();
  EXPECT_EQ(t.status(), ContainerTransition::Forward);
  ASSERT_TRUE(opened.wait(5000));
  EXPECT_EQ(t.status(), ContainerTransition::Completed);
  EXPECT_EQ(t.rect(), kOpen);

  // Reversing mid-way: the rectangle does not jump.
  t.close();
  ASSERT_TRUE(dismissed.wait(5000));
  t.setDuration(0);
  t.open();
  // The count includes the first opening; no event loop runs in between, so this one must have
  // finished inside open().
  EXPECT_EQ(opened.count(), 2);  // no time to run: done at once
  t.setDuration(300);
  t.close();
  ASSERT_TRUE(dismissed.wait(5000));
  t.open();
  // Places the value mid-way while the status is still forward, so the close() below counts as an
  // interruption.
  t.setValue(0.5);
  const QRectF before = t.rect();
  t.close();  // interrupted: the plain curve
  EXPECT_EQ(t.rect(), before);
  ASSERT_TRUE(dismissed.wait(5000));
  EXPECT_EQ(t.rect(), kClosed);
}

}  // namespace
}  // namespace veyra::app::screens
