#include "app/screens/super_grid_state.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>

namespace veyra::app::screens {
namespace {

using controller::Millis;
using W = model::DashboardWidget;
using Items = SuperGridState::Items;

SuperGridState::Item Tile(W v) { return &model::Info(v).card; }

// Four cards, 384 x 84, two per row of a 784-wide grid.
SuperGridState::Measure TwoByTwo() {
  return {{{384, 84}, {384, 84}, {384, 84}, {384, 84}},
          {{0, 0}, {400, 0}, {0, 100}, {400, 100}},
          {784, 184}};
}

struct SuperGridStateTest : testing::Test {
  std::unique_ptr<SuperGridState> Make(SuperGridState::AddedItemsBuilder builder = {}) {
    return std::make_unique<SuperGridState>(
        cards, debouncer, [this](const Items& items) { saves.push_back(items); },
        std::move(builder), clock);
  }
  controller::ManualClock clock;
  controller::Debouncer debouncer{clock};
  const Items cards{Tile(W::networkSpeed), Tile(W::outboundMode), Tile(W::trafficUsage),
                    Tile(W::tunButton)};
  std::vector<Items> saves;
};

TEST_F(SuperGridStateTest, HeldOverTheFourthCardTheFirstMovesToTheEnd) {
  auto grid = Make();
  grid->setEditing(true);
  grid->dragStart(0, TwoByTwo());
  grid->dragEnter(3);
  clock.Advance(Millis(599));
  EXPECT_EQ(grid->order(), (std::vector<int>{0, 1, 2, 3}));
  clock.Advance(Millis(1));
  EXPECT_EQ(grid->order(), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(grid->currentSlot(), 3);
  // The others move one place toward the start; the dragged card will land in the last place.
  const std::vector<std::pair<double, double>> shifts{
      {400, 100}, {-400, 0}, {400, -100}, {-400, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(grid->shifts()[i].x, shifts[i].first) << i;
    EXPECT_DOUBLE_EQ(grid->shifts()[i].y, shifts[i].second) << i;
  }
  EXPECT_DOUBLE_EQ(grid->homeOffset().x, 400);
  EXPECT_DOUBLE_EQ(grid->homeOffset().y, 100);

  grid->drop();
  EXPECT_TRUE(grid->isDropping());
  EXPECT_EQ(grid->items(), cards);  // not before it has landed
  grid->landed();
  EXPECT_FALSE(grid->isDropping());
  EXPECT_EQ(grid->items(), (Items{cards[1], cards[2], cards[3], cards[0]}));
  EXPECT_EQ(grid->draggedIndex(), -1);
  EXPECT_DOUBLE_EQ(grid->shifts()[0].x, 0);
}

TEST_F(SuperGridStateTest, ReleasedBeforeTheDelayNothingMoves) {
  auto grid = Make();
  grid->setEditing(true);
  grid->dragStart(0, TwoByTwo());
  grid->dragEnter(3);
  clock.Advance(Millis(300));
  grid->drop();
  clock.Advance(Millis(1000));
  EXPECT_EQ(grid->order(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(grid->homeOffset().x, 0);  // flies back to its own place
  grid->landed();
  EXPECT_EQ(grid->items(), cards);

  // A later enter replaces the pending reorder.
  grid->dragStart(0, TwoByTwo());
  grid->dragEnter(3);
  clock.Advance(Millis(300));
  grid->dragEnter(1);
  clock.Advance(Millis(300));
  EXPECT_EQ(grid->order(), (std::vector<int>{0, 1, 2, 3}));
  clock.Advance(Millis(300));
  EXPECT_EQ(grid->order(), (std::vector<int>{1, 0, 2, 3}));
  grid->drop();
  grid->landed();
  EXPECT_EQ(grid->items(), (Items{cards[1], cards[0], cards[2], cards[3]}));
}

TEST_F(SuperGridStateTest, LeavingEditModeSavesAfterTheDropAndARemoval) {
  auto grid = Make();
  grid->setEditing(true);
  grid->remove(1, TwoByTwo());
  // The others glide into the gap: the third up to the first row, the fourth to its left.
  EXPECT_DOUBLE_EQ(grid->shifts()[2].x, 400);
  EXPECT_DOUBLE_EQ(grid->shifts()[2].y, -100);
  EXPECT_DOUBLE_EQ(grid->shifts()[3].x, -400);
  clock.Advance(Millis(300));
  EXPECT_EQ(grid->items(), (Items{cards[0], cards[2], cards[3]}));

  // Leave edit mode while a dropped card is still flying: the save waits for it, then 300 ms.
  grid->dragStart(0, TwoByTwo());
  grid->drop();
  grid->setEditing(false);
  clock.Advance(Millis(1000));
  EXPECT_TRUE(saves.empty());
  grid->landed();
  clock.Advance(Millis(299));
  EXPECT_TRUE(saves.empty());
  clock.Advance(Millis(1));
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0], (Items{cards[0], cards[2], cards[3]}));
}

// The page may go (another page chosen) before the 300 ms are over: the save is not lost,
// and a card still fading out is not in it.
TEST_F(SuperGridStateTest, AGridClosedBeforeItsSaveSavesAtOnce) {
  auto grid = Make();
  grid->setEditing(true);
  grid->remove(3, TwoByTwo());
  grid->setEditing(false);
  clock.Advance(Millis(100));
  grid.reset();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0], (Items{cards[0], cards[1], cards[2]}));

  // A save already made is not made again.
  grid = Make();
  grid->setEditing(true);
  grid->setEditing(false);
  clock.Advance(Millis(300));
  grid.reset();
  EXPECT_EQ(saves.size(), 2u);
}

TEST_F(SuperGridStateTest, AddableItemsFollowTheItemsAndTheBuilder) {
  const Items universe{Tile(W::networkSpeed), Tile(W::memoryInfo), Tile(W::intranetIp)};
  int builds = 0;
  auto grid = Make([&](const Items& items) {
    ++builds;
    Items out;
    for (auto t : universe)
      if (std::find(items.begin(), items.end(), t) == items.end()) out.push_back(t);
    return out;
  });
  EXPECT_EQ(grid->addableItems(), (Items{universe[1], universe[2]}));
  EXPECT_FALSE(grid->showAdd());  // not editing
  QSignalSpy showAddChanged(grid.get(), &SuperGridState::showAddChanged);
  grid->setEditing(true);
  EXPECT_EQ(builds, 2);  // edit mode changes recompute it
  EXPECT_TRUE(grid->showAdd());
  EXPECT_EQ(showAddChanged.count(), 1);
  grid->add(universe[1]);
  EXPECT_EQ(grid->items().back(), universe[1]);
  EXPECT_EQ(grid->addableItems(), (Items{universe[2]}));
  grid->add(universe[2]);  // every card shown: no Add even in edit mode
  EXPECT_TRUE(grid->addableItems().empty());
  EXPECT_FALSE(grid->showAdd());
  EXPECT_EQ(showAddChanged.count(), 2);

  auto plain = Make();
  EXPECT_TRUE(plain->addableItems().empty());
  plain->setEditing(true);
  EXPECT_TRUE(plain->addableItems().empty());
}

TEST_F(SuperGridStateTest, APendingReorderOfAClosedGridDoesNothing) {
  auto grid = Make();
  grid->dragStart(0, TwoByTwo());
  grid->dragEnter(2);
  grid.reset();
  clock.Advance(Millis(600));  // must not touch the gone state
  EXPECT_FALSE(debouncer.pending(model::DebounceTag::handleWill));
}

}  // namespace
}  // namespace veyra::app::screens
