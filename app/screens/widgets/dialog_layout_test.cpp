/*
 * Checks the dialog layout rules as plain static calls, with no window or QML engine,
 * concentrating on the values where an answer changes.
 */
#include "app/screens/widgets/dialog_layout.h"

#include <gtest/gtest.h>

namespace veyra::app::screens {
namespace {

TEST(DialogLayoutTest, ModernDialogWidthsByWindow) {
  struct Case { double window, info, confirm; };
  // 500 is the first width with fixed cards; below it both kinds shrink alike, as in 380 * 0.8 =
  // 304.
  for (const Case& c : {Case{499, 399.2, 399.2}, Case{500, 450, 400}, Case{1200, 450, 400},
                        Case{380, 304, 304}}) {
    EXPECT_NEAR(DialogLayout::modernDialogWidth(false, c.window), c.info, 1e-9) << c.window;
    EXPECT_NEAR(DialogLayout::modernDialogWidth(true, c.window), c.confirm, 1e-9) << c.window;
  }
}

TEST(DialogLayoutTest, ResetOnlyForADifferentResetValue) {
  struct Case { QVariant reset; QString start; bool offered; };
  // An empty string is a real reset value and is offered against "x", whereas a variant holding
  // nullptr counts as no value.
  for (const Case& c : {Case{QVariant(), "7890", false}, Case{QString("7890"), "7890", false},
                        Case{QString("7890"), "7891", true}, Case{QString(""), "x", true},
                        Case{QVariant::fromValue(nullptr), "x", false}})
    EXPECT_EQ(DialogLayout::offersReset(c.reset, c.start), c.offered) << c.start.toStdString();
}

TEST(DialogLayoutTest, OnlyEmptyFieldsFail) {
  // Blanks are not trimmed, so a field of two spaces passes.
  EXPECT_EQ(DialogLayout::failingFields({"", "  ", "a"}), (QVariantList{true, false, false}));
}

TEST(DialogLayoutTest, SectionRows) {
  auto kinds = [](const QVariantList& entries) {
    QStringList out;
    for (const QVariant& e : entries) out.append(e.toMap().value("kind").toString());
    return out;
  };
  // A title alone does not produce a header when there are no rows.
  EXPECT_TRUE(DialogLayout::buildSectionRows({}, QString("Title")).isEmpty());
  // Three rows need two dividers, with none after the header or the last row.
  EXPECT_EQ(kinds(DialogLayout::buildSectionRows({1, 2, 3}, QString("Title"))),
            (QStringList{"header", "row", "divider", "row", "divider", "row"}));
  EXPECT_EQ(kinds(DialogLayout::buildSectionRows({1, 2})), (QStringList{"row", "divider", "row"}));
  const QVariantList one = DialogLayout::buildSectionRows({QString("r")}, QString("T"));
  EXPECT_EQ(one[0].toMap().value("title").toString(), "T");
  EXPECT_EQ(one[1].toMap().value("value").toString(), "r");
}

}  // namespace
}  // namespace veyra::app::screens
