/*
 * Checks the border for the four pairings of selected and active, and the background for both
 * values of selected, using four distinct colours so that a mixed-up role fails.
 */
#include "app/screens/widgets/card_style.h"

#include <gtest/gtest.h>

namespace veyra::app::screens {
namespace {

TEST(CardStyle, BorderAndBackgroundByState) {
  const QColor primary(0x3C, 0x60, 0x90), onSurface(0x1A, 0x1C, 0x20);
  const QColor secondaryContainer(0xD8, 0xE3, 0xF8), surfaceContainer(0xED, 0xED, 0xF4);
  const struct {
    bool selected, active;
    QColor color;
    double alpha;
  } borders[] = {
      {true, false, primary, 1.0},
      {true, true, primary, 0.8},
      {false, false, onSurface, 0.15},
      {false, true, primary, 0.6},
  };
  for (const auto& b : borders) {
    const QColor c = cardBorder(b.selected, b.active, primary, onSurface);
    // rgb() leaves alpha out, so the colour is compared exactly and the opacity separately, with a
    // tolerance for QColor's 16-bit alpha.
    EXPECT_EQ(c.rgb(), b.color.rgb()) << b.selected << b.active;
    EXPECT_NEAR(c.alphaF(), b.alpha, 0.002) << b.selected << b.active;
  }
  EXPECT_EQ(cardBackground(true, secondaryContainer, surfaceContainer), secondaryContainer);
  EXPECT_EQ(cardBackground(false, secondaryContainer, surfaceContainer), surfaceContainer);
}

}  // namespace
}  // namespace veyra::app::screens
