/*
 * Checks that TextFit::width and TextFit::fits agree with each other for a font with letter
 * spacing, without fixing an exact width that would depend on the installed fonts.
 */
#include "app/screens/widgets/text_fit.h"

#include <gtest/gtest.h>

#include <QFont>

namespace veyra::app::screens {
namespace {

TEST(TextFit, FitsAtItsOwnWidthNotBelow) {
  QFont font(QStringLiteral("Roboto"));
  font.setPixelSize(14);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.25);
  const QString text = QStringLiteral("Traffic usage");
  const qreal w = TextFit::width(text, font);
  EXPECT_GT(w, 50);
  EXPECT_TRUE(TextFit::fits(text, font, w));
  EXPECT_TRUE(TextFit::fits(text, font, w + 10));
  // One pixel less is far beyond the 0.01 tolerance.
  EXPECT_FALSE(TextFit::fits(text, font, w - 1));
  // Empty text has no advance, so even zero width holds it.
  EXPECT_TRUE(TextFit::fits(QString(), font, 0));
}

}  // namespace
}  // namespace veyra::app::screens
