#include "app/screens/widgets/motion_curves.h"

#include <gtest/gtest.h>

namespace veyra::app::screens {
namespace {

double at(const QEasingCurve& c, double t) { return c.valueForProgress(t); }

TEST(MotionCurves, PageForwardRunsThroughItsJoinAndEnds) {
  const QEasingCurve c = curves::pageForward();
  EXPECT_NEAR(at(c, 0.198), 0.541, 1e-3);
  EXPECT_NEAR(at(c, 1.0), 1.0, 1e-3);
  EXPECT_NEAR(at(c, 0.0), 0.0, 1e-3);
  EXPECT_EQ(MotionCurves::pageForward().size(), 12);  // two segments of three points
}

TEST(MotionCurves, FlippedCurvesMirrorTheirSource) {
  const struct {
    const char* name;
    QEasingCurve curve;
    QEasingCurve expected;  // what the flip must equal
  } cases[] = {
      // Ease-in-out is its own mirror: popping eases in and out.
      {"pageBackward", flippedCurve(curves::pageBackward()), curves::easeInOut()},
      // The lower page's backward curve is the mirror of its forward one.
      {"lowerBackward", flippedCurve(curves::lowerBackward()), curves::lowerForward()},
      {"twice", flippedCurve(flippedCurve(curves::pageForward())), curves::pageForward()},
  };
  for (const auto& c : cases)
    for (double t = 0; t <= 1.0001; t += 0.05)
      EXPECT_NEAR(at(c.curve, t), at(c.expected, t), 2e-3) << c.name << " t=" << t;
  // A flip of the forward page curve really is 1 - f(1 - t).
  const QEasingCurve f = curves::pageForward(), g = flippedCurve(f);
  for (double t : {0.1, 0.3, 0.802, 0.9}) EXPECT_NEAR(at(g, t), 1 - at(f, 1 - t), 2e-3) << t;
}

TEST(MotionCurves, NamedValuesForQml) {
  EXPECT_NEAR(MotionCurves::valueAt(QStringLiteral("easeInOut"), 0.5), 0.5, 1e-3);
  EXPECT_NEAR(MotionCurves::valueAt(QStringLiteral("sideSheet"), 1), 1, 1e-6);
  EXPECT_GT(MotionCurves::valueAt(QStringLiteral("sideSheet"), 0.2), 0.5);  // (0,0,0,1) rushes in
  EXPECT_DOUBLE_EQ(MotionCurves::valueAt(QStringLiteral("unknown"), 0.3), 0.3);
}

}  // namespace
}  // namespace veyra::app::screens
