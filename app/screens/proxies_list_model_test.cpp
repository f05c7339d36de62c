/*
 * Exercises the proxies list in two layers. The first tests call the pure functions with
 * hand-built groups and offsets, so extents, the pinned header, the locate target and the icon
 * lookup are checked by plain arithmetic. The later ones build models over the shared page
 * context, which a fixture fills with groups, and read the results back through roles, invokables
 * and providers. That context outlives each test, so the tests fold their groups again and restore
 * the style before they end.
 */
#include "app/screens/proxies_list_model.h"

#include <gtest/gtest.h>

#include "app/controller/testing/group_records.h"
#include "app/model/preferences.h"
#include "app/screens/proxies_style_sheet.h"

namespace veyra::app::screens {
namespace {

using controller::testing::TestGroup;
using controller::testing::TestProxy;
using model::GroupType;

// Keeps the record's own member order, so the expected rows can be read straight off the group's
// member list.
std::vector<model::Proxy> AsIs(const model::Group& g) { return g.all; }

// The push is p minus the next header's offset less 68 (header 60 plus gap 8), and never below 0.
// With offsets 0 and 500 it starts at 432, so p = 440 gives 8 and p = 499 gives 67; at 500 the
// second header takes over with push 0.
TEST(ProxiesListSticky, PushAndIndexFollowTheDistanceScrolled) {
  const std::vector<double> two{0, 500};
  struct Row {
    std::vector<double> offsets;
    double p;
    int index;
    double push;
  } rows[] = {
      {two, 440, 0, 8},    // start 432: the second header pushes the pinned one up
      {two, 432, 0, 0},    // at start: not yet
      {two, 499, 0, 67},
      {two, 500, 1, 0},    // the last header stays put
      {two, 900, 1, 0},
      {two, 0, 0, 0},      // at rest: the first header pinned
      {two, -5, -1, 0},    // pulled below rest: nothing pinned
      {{0}, 440, 0, 0},    // one group: never pushed
      {{0}, 1e6, 0, 0},
      {{}, 10, -1, 0},
      // Headers closer than a header apart: start 100 − 68 = 32 lies before header 1 itself.
      {{0, 60, 100, 400}, 80, 1, 48},
      {{0, 60, 100, 400}, 100, 2, 0},
  };
  for (const auto& r : rows) {
    const auto s = updateStickyHeader(r.offsets, r.p, 60);
    EXPECT_EQ(s.currentIndex, r.index) << "p " << r.p;
    EXPECT_DOUBLE_EQ(s.offset, r.push) << "p " << r.p;
  }
}

// The expected targets come from r·70 + (r − 1)·8 with two columns. "e" is at position 4, so r = 2
// and the row offset is 148; with the header at 1000 and the gap of 8 the target is 1156. For r =
// 0 the offset is −8, which cancels the gap and leaves exactly 1000.
TEST(ProxiesListLocate, TargetIsTheRowBelowThePinnedHeaderCappedAtTheEnd) {
  std::vector<model::Proxy> members;
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) members.push_back(TestProxy(n));
  struct Row {
    std::optional<std::string> choice;
    std::vector<model::Proxy> members;
    double maxExtent;
    double target;  // -1: nothing
  } rows[] = {
      {"e", members, 10000, 1000 + 156},  // third row of 2 columns, card 70
      {"f", members, 10000, 1000 + 156},
      {"e", members, 1100, 1100},         // capped
      {"a", members, 10000, 1000},        // first row: the group's header at the top
      {"c", members, 10000, 1000 + 78},
      {"gone", members, 10000, 1000},     // not remembered: row 0
      {std::nullopt, members, 10000, 1000},
      {"e", {}, 10000, 1000},             // nothing remembered
      {"e", members, 0, -1},              // the list fits: nothing
  };
  for (const auto& r : rows) {
    const double row = selectedRowOffset(r.members, r.choice, 2, 70);
    // An absent target becomes -1 here, so that "nothing to scroll" fits in the same table column
    // as real distances.
    EXPECT_DOUBLE_EQ(locateTarget(r.maxExtent, 1000, row).value_or(-1), r.target)
        << r.choice.value_or("<none>");
  }
}

// Five members in two columns give three rows, the last padded by one empty cell. Group A
// therefore takes 2 + 3·2 = 8 items and B's header lands at index 8. A name without a record adds
// nothing, even when it is in the unfold set.
TEST(ProxiesListItems, UnfoldedGroupsAreRowsOfColumnsWithSpacersAndRunningOffsets) {
  const std::vector<model::Group> groups{TestGroup("A", GroupType::Selector, {"1", "2", "3", "4", "5"}),
                                         TestGroup("B", GroupType::URLTest, {"x"}),
                                         TestGroup("C", GroupType::Fallback, {})};
  // "gone" has no record; B is folded; C is unfolded without members.
  const auto build = buildListItems({"A", "gone", "B", "C"}, groups, {"A", "C", "gone"}, 2, AsIs);
  using K = ListItem::Kind;
  struct Row {
    K kind;
    std::string group;
    std::vector<std::string> cells;
    int empty;
  } expected[] = {
      {K::header, "A", {}, 0},  {K::spacer, "A", {}, 0}, {K::row, "A", {"1", "2"}, 0},
      {K::spacer, "A", {}, 0},  {K::row, "A", {"3", "4"}, 0}, {K::spacer, "A", {}, 0},
      {K::row, "A", {"5"}, 1},  {K::spacer, "A", {}, 0}, {K::header, "B", {}, 0},
      {K::spacer, "B", {}, 0},  {K::header, "C", {}, 0}, {K::spacer, "C", {}, 0},
  };
  // A fatal check, because the loop below indexes `expected` by the position in `build.items`.
  ASSERT_EQ(build.items.size(), std::size(expected));
  for (std::size_t i = 0; i < build.items.size(); ++i) {
    const auto& item = build.items[i];
    EXPECT_EQ(item.kind, expected[i].kind) << i;
    EXPECT_EQ(item.group, expected[i].group) << i;
    std::vector<std::string> cells;
    for (const auto& c : item.cells) cells.push_back(c.name);
    EXPECT_EQ(cells, expected[i].cells) << i;
    EXPECT_EQ(item.emptyCells, expected[i].empty) << i;
  }
  EXPECT_TRUE(build.items[0].unfolded);
  EXPECT_FALSE(build.items[8].unfolded);
  // Only unfolded groups are remembered; for a folded one like B the map has no entry at all, not
  // an empty one.
  EXPECT_EQ(build.members.count("A"), 1u);
  EXPECT_EQ(build.members.count("B"), 0u);

  const auto ex = itemExtents(build.items, 60, 70);
  // A: 60 + 8 + 3·70 + 3·8 = 302; B: 302 + 68 = 370.
  EXPECT_EQ(ex.headerOffsets, (std::vector<double>{0, 302, 370}));
  EXPECT_EQ(ex.extents[0], 60);
  EXPECT_EQ(ex.extents[2], 70);
  EXPECT_EQ(ex.extents[3], 8);
  EXPECT_DOUBLE_EQ(groupHeaderHeight(20, 16), 64);
}

// The callback counts its calls and reverses the members. "a" must then come first both in the
// remembered list and in the row's cells, which shows that the two share one sorted result.
TEST(ProxiesListItems, MembersAreSortedOnceAtBuildAndRemembered) {
  const std::vector<model::Group> groups{TestGroup("A", GroupType::Selector, {"b", "a"})};
  int sorts = 0;
  const auto build = buildListItems({"A"}, groups, {"A"}, 3, [&](const model::Group& g) {
    ++sorts;
    auto m = g.all;
    std::reverse(m.begin(), m.end());
    return m;
  });
  EXPECT_EQ(sorts, 1);
  EXPECT_EQ(build.members.at("A").front().name, "a");
  EXPECT_EQ(build.items[2].cells.front().name, "a");
  EXPECT_EQ(build.items[2].emptyCells, 1);
}

// Keys are tried as case-sensitive patterns in map order. "Auto-HK" matches both HK and H, and the
// earlier entry wins; "Hop" reaches only H, and "hk" matches neither. The key "(" is no valid
// pattern, so it counts as no match, even for a group of that very name.
TEST(ProxiesListIcons, FirstMatchingKeyInMapOrderElseTheGroupsIcon) {
  const model::OrderedMap<std::string> map{{"HK", "url1"}, {"H", "url2"}, {"(", "bad"}};
  struct Row {
    const char* group;
    const char* source;
  } rows[] = {{"Auto-HK", "url1"}, {"Hop", "url2"}, {"hk", "own"}, {"JP", "own"}, {"(", "own"}};
  for (const auto& r : rows) EXPECT_EQ(groupIconSource(map, r.group, "own"), r.source) << r.group;
}

// The view-model over the standalone page state.
struct ProxiesListModelTest : testing::Test {
  ProxiesListModelTest() {
    // A gets no type and so becomes a Selector without a current choice, while B has both. The
    // call also creates a current profile if there is none, and the unfold set needs one to be
    // stored in.
    fixture.setGroups({QVariantMap{{"name", "A"}, {"members", QVariantList{"a1", "a2", "a3"}}},
                       QVariantMap{{"name", "B"}, {"type", "URLTest"}, {"now", "b1"}, {"members", QVariantList{"b1"}}}});
    fixture.setViewWidth(400);  // 2 columns
  }
  ~ProxiesListModelTest() override {
    auto& p = proxiesContext().state->providers();
    // Only the groups are dropped here. The profile with its unfold set, the style and the view
    // width stay in the shared state for the next test.
    p.groupsProvider.Set({});
  }
  controller::GlobalState& State() { return *proxiesContext().state; }
  QStringList Kinds(const ProxiesListModel& m) {
    QStringList out;
    for (int i = 0; i < m.rowCount(); ++i)
      out << m.data(m.index(i), ProxiesListModel::KindRole).toString();
    return out;
  }
  ProxiesFixture fixture;
};

// The configuration is saved while A is unfolded, then A is folded, then the saved profiles are
// loaded over the current ones. A must come back unfolded, although nothing but the profiles was
// replaced.
TEST_F(ProxiesListModelTest, UnfoldIsStoredInTheProfileAndSurvivesSavingAndLoading) {
  ProxiesListModel list;
  ASSERT_FALSE(list.isUnfolded("A"));
  EXPECT_EQ(Kinds(list), (QStringList{"header", "spacer", "header", "spacer"}));
  list.toggleUnfold("A");
  EXPECT_TRUE(list.isUnfolded("A"));
  EXPECT_EQ(Kinds(list).size(), 4 + 4);  // two rows (2 + 1 with an empty cell), two spacers

  model::InMemoryPreferenceStore store;
  ASSERT_TRUE(model::saveConfig(store, State().config()));
  list.toggleUnfold("A");
  ASSERT_FALSE(list.isUnfolded("A"));
  const auto loaded = model::readConfig(store);
  // Both the outer result and the value inside it must be present before the double dereference
  // below.
  ASSERT_TRUE(loaded && *loaded);
  State().providers().profilesProvider.Set((**loaded).profiles);
  EXPECT_TRUE(list.isUnfolded("A"));
  // The list was built before the load, so this also shows that its items are rebuilt when the
  // profiles change.
  EXPECT_TRUE(list.data(list.index(0), ProxiesListModel::UnfoldedRole).toBool());
  // Folds A again, since the unfold set lives in a profile that outlasts this test.
  list.toggleUnfold("A");
}

// The pinned header is recomputed at the old distance once the frame with the new items is drawn.
TEST_F(ProxiesListModelTest, AFoldRecomputesThePinnedHeaderAfterTheNextFrame) {
  ProxiesListModel list;
  // Scrolls to where B's header sits while A is folded, one header and one spacer down.
  list.updateStickyHeader(list.headerOffsets().at(1).toDouble());
  ASSERT_EQ(list.headerIndex(), 1);
  list.toggleUnfold("A");
  // Unfolding A moves B's header further down, so the old distance now lies inside A's section.
  // The index still has to be 1 until a frame is drawn.
  EXPECT_EQ(list.headerIndex(), 1);
  State().renderPause().frameDrawn();
  EXPECT_EQ(list.headerIndex(), 0);
  EXPECT_EQ(list.pinnedGroup(), "A");
  list.toggleUnfold("A");
  // Lets the recompute requested by this fold run within the test instead of staying pending on
  // the shared state.
  State().renderPause().frameDrawn();
}

TEST_F(ProxiesListModelTest, AGroupHiddenInRuleModeHasNoSectionEvenWhenUnfolded) {
  auto groups = State().providers().groupsProvider.Read();
  // Works on a copy and sets it back, because the fixture's `setGroups` writes `hidden` as false
  // for each group.
  groups[1].hidden = true;
  State().providers().groupsProvider.Set(groups);
  ProxiesListModel list;
  list.toggleUnfold("B");
  // The unfold set is independent of what is shown: the name is stored although no item may appear
  // for it.
  ASSERT_TRUE(list.isUnfolded("B"));
  for (int i = 0; i < list.rowCount(); ++i)
    EXPECT_NE(list.data(list.index(i), ProxiesListModel::GroupRole).toString(), "B");
  list.toggleUnfold("B");
}

TEST_F(ProxiesListModelTest, PinnedGroupHeaderTextsAndIcons) {
  ProxiesListModel list;
  // Before any scrolling the first header is pinned.
  EXPECT_EQ(list.pinnedGroup(), "A");
  // A distance below the first offset gives index -1, for which the pinned name is empty.
  list.updateStickyHeader(-5);
  EXPECT_EQ(list.pinnedGroup(), "");
  list.updateStickyHeader(list.headerOffsets().at(1).toDouble());
  EXPECT_EQ(list.pinnedGroup(), "B");
  // Groups gone under a kept index: an index past the end counts as 0.
  const auto groups = State().providers().groupsProvider.Read();
  fixture.setGroups({QVariantMap{{"name", "A"}, {"members", QVariantList{"a1"}}}});
  ASSERT_EQ(list.headerIndex(), 1);
  EXPECT_EQ(list.pinnedGroup(), "A");
  State().providers().groupsProvider.Set(groups);
  // A has no current choice, so the kind's name stands alone; B's choice is appended after the
  // dot.
  EXPECT_EQ(list.subtitle("A"), "Selector");
  EXPECT_EQ(list.subtitle("B"), "URLTest · b1");
  EXPECT_EQ(list.subtitle("gone"), "");
  auto style = State().providers().proxiesStyleSettingProvider.Read();
  // The anchored pattern matches the name "A" only, so B falls back to its own icon, which the
  // fixture leaves empty.
  style.iconMap = {{"^A$", "iconA"}};
  State().providers().proxiesStyleSettingProvider.Set(style);
  EXPECT_EQ(list.iconSource("A"), "iconA");
  EXPECT_EQ(list.iconSource("B"), "");
  style.iconMap = {};
  State().providers().proxiesStyleSettingProvider.Set(style);
}

// Each choice replaces its own field only; the icon map is never touched.
TEST_F(ProxiesListModelTest, StyleSheetChoicesChangeOnlyTheirField) {
  auto& provider = State().providers().proxiesStyleSettingProvider;
  // The style belongs to the shared state, so the old value is kept and put back at the end.
  const auto saved = provider.Read();
  model::ProxiesStyle start;
  start.iconMap = {{"HK", "url1"}};
  provider.Set(start);
  ProxiesStyleSheetModel sheet;
  struct Row {
    const char* field;
    const char* value;
    // Applies the same change to the expected style. An empty function means the choice must leave
    // the style as it is: a repeated value, an unknown value, or a field the sheet does not offer.
    std::function<void(model::ProxiesStyle&)> expect;
  } rows[] = {
      {"sortType", "name", [](auto& s) { s.sortType = model::ProxiesSortType::name; }},
      {"type", "list", [](auto& s) { s.type = model::ProxiesType::list; }},
      {"layout", "tight", [](auto& s) { s.layout = model::ProxiesLayout::tight; }},
      {"cardType", "expand", [](auto& s) { s.cardType = model::ProxyCardType::expand; }},
      {"iconStyle", "none", [](auto& s) { s.iconStyle = model::ProxiesIconStyle::none; }},
      {"iconStyle", "none", [](auto&) {}},  // the selected one again: the same value
      {"iconStyle", "bogus", [](auto&) {}},
      {"iconMap", "x", [](auto&) {}},
  };
  // Accumulates over the rows, so each comparison covers the whole style, including the earlier
  // choices and the icon map.
  model::ProxiesStyle expected = start;
  for (const auto& r : rows) {
    sheet.choose(r.field, r.value);
    r.expect(expected);
    EXPECT_EQ(provider.Read(), expected) << r.field << " " << r.value;
  }
  EXPECT_EQ(sheet.iconStyle(), "none");
  provider.Set(saved);
}

}  // namespace
}  // namespace veyra::app::screens
