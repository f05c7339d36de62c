#include "app/screens/grid_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::app::screens {
namespace {

// Own heights from a table, one per tile.
GridLayout::OwnHeight Heights(std::vector<double> h) {
  return [h = std::move(h)](std::size_t i, double) { return h[i]; };
}

TEST(GridLayoutTest, ThirdCardGoesUnderTheLowerOfTheFirstTwo) {
  const std::vector<GridSpan> tiles{{2, {}}, {1, {}}, {2, {}}};
  struct Case {
    double second;
    double x, y;
  };
  // Width 784 in 4 columns: pitch 200.
  for (const Case c : {Case{50, 400, 66}, Case{150, 0, 116}}) {
    const auto r = GridLayout::Layout(784, 4, tiles, Heights({100, c.second, 30}));
    SCOPED_TRACE(c.second);
    ASSERT_EQ(r.places.size(), 3u);
    EXPECT_DOUBLE_EQ(r.places[0].x, 0);
    EXPECT_DOUBLE_EQ(r.places[1].x, 400);
    EXPECT_DOUBLE_EQ(r.places[1].y, 0);
    EXPECT_DOUBLE_EQ(r.places[2].x, c.x);
    EXPECT_DOUBLE_EQ(r.places[2].y, c.y);
    EXPECT_DOUBLE_EQ(r.places[2].width, 384);
  }
}

TEST(GridLayoutTest, PitchWidthsRowHeightsAndGridSize) {
  // Width 784, 8 columns: pitch 100. Spans wider than the grid are cut to it.
  const std::vector<GridSpan> tiles{{4, 1.0}, {std::nullopt, {}}, {20, 2.0}};
  const auto r = GridLayout::Layout(784, 8, tiles, Heights({0, 40, 0}));
  EXPECT_DOUBLE_EQ(r.pitch, 100);
  EXPECT_DOUBLE_EQ(r.places[0].width, 384);
  EXPECT_DOUBLE_EQ(r.places[0].height, 84);
  EXPECT_DOUBLE_EQ(r.places[1].width, 84);
  EXPECT_DOUBLE_EQ(r.places[1].x, 400);
  EXPECT_DOUBLE_EQ(r.places[1].height, 40);
  EXPECT_DOUBLE_EQ(r.places[2].width, 784);
  EXPECT_DOUBLE_EQ(r.places[2].y, 100);
  EXPECT_DOUBLE_EQ(r.places[2].height, 184);
  EXPECT_DOUBLE_EQ(r.width, 784);
  EXPECT_DOUBLE_EQ(r.height, 284);
  EXPECT_DOUBLE_EQ(GridLayout::Layout(784, 8, {}, nullptr).height, 0);
}

TEST(GridLayoutTest, ALowerColumnWinsOnlyByMoreThanTheTolerance) {
  // Two columns; the third card goes under the first unless the second column is lower by at
  // least the tolerance. The own height is asked at the card's exact width.
  struct Case {
    double lower;
    double x;
  };
  for (const Case c : {Case{0, 0}, Case{0.5, 0}, Case{1.0, 0}, Case{1.5, 100}, Case{30, 100}}) {
    SCOPED_TRACE(c.lower);
    const std::vector<GridSpan> tiles(3, GridSpan{});
    std::vector<double> widths;
    const auto r = GridLayout::Layout(184, 2, tiles, [&](std::size_t i, double w) {
      widths.push_back(w);
      return i == 1 ? 50 - c.lower : 50;
    });
    EXPECT_DOUBLE_EQ(r.places[2].x, c.x);
    EXPECT_EQ(widths, std::vector<double>(3, 84));
  }
}

TEST(GridLayoutTest, PackingAgreesWithTheLayout) {
  // The glide targets of unchanged cards are where the layout puts them, also at widths whose
  // pitch is not a whole number.
  const std::vector<GridSpan> tiles{{8, {}}, {4, {}}, {4, {}}, {4, {}},
                                    {4, {}}, {4, {}}, {4, {}}, {4, {}}};
  const std::vector<double> own{134, 184, 184, 84, 84, 84, 84, 134};
  for (double width : {784.0, 1000.0, 1130.5, 333.3}) {
    for (int columns : {8, 12, 16}) {
      SCOPED_TRACE(std::to_string(width) + " " + std::to_string(columns));
      const auto r = GridLayout::Layout(width, columns, tiles, Heights(own));
      std::vector<GridSize> sizes;
      for (const auto& p : r.places) sizes.push_back({p.width, p.height});
      const auto packed = GridLayout::Pack(r.width, r.height, sizes);
      ASSERT_EQ(packed.size(), r.places.size());
      for (std::size_t i = 0; i < packed.size(); ++i) {
        EXPECT_NEAR(packed[i].x, r.places[i].x, 1e-9) << i;
        EXPECT_NEAR(packed[i].y, r.places[i].y, 1e-9) << i;
      }
    }
  }
}

TEST(GridLayoutTest, PackingFillsTheGapOfARemovedCard) {
  // 784 wide, 8 columns: four half-row cards in two rows; the first one removed, the others glide
  // forward into its place and the one under it moves up.
  const std::vector<GridSize> rest{{384, 84}, {384, 184}, {384, 84}};
  const auto p = GridLayout::Pack(784, 300, rest);
  EXPECT_DOUBLE_EQ(p[0].x, 0);
  EXPECT_DOUBLE_EQ(p[0].y, 0);
  EXPECT_DOUBLE_EQ(p[1].x, 400);
  EXPECT_DOUBLE_EQ(p[1].y, 0);
  EXPECT_DOUBLE_EQ(p[2].x, 0);
  EXPECT_DOUBLE_EQ(p[2].y, 100);
  // A skyline column 1 px lower than the leftmost does not win; 1.5 px lower does.
  for (const auto& [lower, x] : {std::pair{1.0, 0.0}, std::pair{1.5, 400.0}}) {
    const std::vector<GridSize> s{{384, 84}, {384, 84 - lower}, {384, 10}};
    EXPECT_DOUBLE_EQ(GridLayout::Pack(784, 300, s)[2].x, x) << lower;
  }
}

TEST(GridLayoutTest, ReorderMovesTheCardsBetweenOnePlace) {
  struct Case {
    int dragged, slot, target;
    std::vector<int> order;
    bool changed;
    int newSlot;
  };
  const Case cases[] = {
      {0, 0, 3, {1, 2, 3, 0}, true, 3},   // toward the end
      {3, 3, 1, {0, 3, 1, 2}, true, 1},   // toward the start
      {2, 2, 2, {0, 1, 2, 3}, false, 2},  // its own slot
      {-1, -1, 2, {0, 1, 2, 3}, false, -1}, {0, 0, 9, {0, 1, 2, 3}, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<int> order{0, 1, 2, 3};
    int slot = c.slot;
    EXPECT_EQ(GridLayout::Reorder(order, slot, c.dragged, c.target, 4), c.changed);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(slot, c.newSlot);
  }
  // A later target uses the order as it is now: back from slot 3 onto card 1 (now at slot 0).
  std::vector<int> order{1, 2, 3, 0};
  int slot = 3;
  EXPECT_TRUE(GridLayout::Reorder(order, slot, 0, 1, 4));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(slot, 0);
}

TEST(GridLayoutTest, DropMovesTheDraggedItemToItsSlot) {
  EXPECT_EQ(GridLayout::Moved(std::vector<int>{1, 2, 3, 4}, 0, 3), (std::vector<int>{2, 3, 4, 1}));
  EXPECT_EQ(GridLayout::Moved(std::vector<int>{1, 2, 3, 4}, 3, 1), (std::vector<int>{1, 4, 2, 3}));
  EXPECT_EQ(GridLayout::Moved(std::vector<int>{1, 2, 3, 4}, 2, 2), (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace veyra::app::screens
