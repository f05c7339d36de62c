/*
 * Checks the rules against small hand-made groups and proxies, mostly as tables that pair inputs
 * with the expected result. The delay ordering is also tried on pseudo-random values, since its
 * demands concern pairs and triples of values. Each test builds its own data; within the name test
 * one PinyinKeys object is shared by all lookups, so its final size depends on every name asked
 * for before.
 */
#include "app/controller/proxies_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/controller/testing/group_records.h"

namespace veyra::app::controller {
namespace {

using model::GroupType;

using testing::TestGroup;
using testing::TestProxy;

TEST(ProxiesRules, EffectiveChoiceOfAGroup) {
  // The pin is passed as the user's choice. An empty `now` must count like an absent one, and the
  // kinds that are not auto-select share one path, so LoadBalance and Relay are tried beside
  // Selector.
  struct Row {
    GroupType type;
    std::optional<std::string> now;
    std::string pin;
    std::string expected;
  } rows[] = {
      {GroupType::URLTest, "A", "B", "A"},  {GroupType::URLTest, "", "B", "B"},
      {GroupType::Fallback, {}, "B", "B"},  {GroupType::Selector, "A", "", "A"},
      {GroupType::Selector, "A", "B", "B"}, {GroupType::Selector, {}, "", ""},
      {GroupType::LoadBalance, {}, "", ""}, {GroupType::Relay, "R", "", "R"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(resolveGroupSelection(TestGroup("g", r.type, {}, r.now), r.pin), r.expected)
        << model::ValueName(r.type) << " now " << r.now.value_or("-") << " pin " << r.pin;
}

TEST(ProxiesRules, CardStateFollowsNestedGroupsAndEndsOnACycle) {
  const std::vector<model::Group> groups = {
      TestGroup("Outer", GroupType::Selector, {}, "Auto"),
      TestGroup("Auto", GroupType::URLTest, {}, "HK-01", "http://inner"),
      TestGroup("LB", GroupType::LoadBalance),
      TestGroup("G1", GroupType::Selector, {}, "G2"),
      TestGroup("G2", GroupType::Selector, {}, "G1", "http://g2"),
  };
  // Empty for the whole table, so each group is resolved by its own `now` alone.
  model::OrderedMap<std::string> selected;
  struct Row {
    std::string name;
    std::string proxy;
    std::optional<std::string> url;
  } rows[] = {
      {"HK-01", "HK-01", std::nullopt},    // not a group
      {"Outer", "HK-01", "http://inner"},  // through two groups
      {"LB", "", std::nullopt},            // no now, no pin
      {"G1", "G1", "http://g2"},           // G1 -> G2 -> G1 ends
      {"", "", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto s = resolveProxyCardState(groups, selected, r.name);
    EXPECT_EQ(s.proxyName, r.proxy) << r.name;
    EXPECT_EQ(s.testUrl, r.url) << r.name;
  }
  // The stored choice beats Outer's `now`, "Auto", and leads to LB, which has neither a choice nor
  // a `now`; the walk therefore ends on an empty name.
  selected.Set("Outer", "LB");
  EXPECT_EQ(resolveProxyCardState(groups, selected, "Outer").proxyName, "");
}

TEST(ProxiesRules, DescriptionsAndTestUrls) {
  const std::vector<model::Group> groups = {TestGroup("Auto", GroupType::URLTest, {}, "HK-01"),
                                            TestGroup("Fb", GroupType::Fallback)};
  EXPECT_EQ(proxyDescription(TestProxy("Auto", "URLTest"), groups, "HK-01"), "URLTest(HK-01)");
  EXPECT_EQ(proxyDescription(TestProxy("Fb", "Fallback"), groups, ""), "Fallback(*)");
  EXPECT_EQ(proxyDescription(TestProxy("Gone", "Selector"), groups, ""),
            "Selector");  // not reported
  // The leaf name is ignored here, because the type is not one of the group kinds.
  EXPECT_EQ(proxyDescription(TestProxy("HK-01"), groups, "HK-01"), "Shadowsocks");

  // Empty and absent addresses have to fall through alike, hence rows with each.
  struct Row {
    std::optional<std::string> resolved, group;
    std::string expected;
  } rows[] = {
      {"http://state", "http://group", "http://state"},
      {"", "http://group", "http://group"},
      {std::nullopt, "", "http://app"},
      {std::nullopt, std::nullopt, "http://app"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(cardTestUrl({"x", r.resolved}, r.group, "http://app"), r.expected);
}

TEST(ProxiesRules, BatchesAndDistinctNames) {
  EXPECT_TRUE(splitIntoBatches(std::vector<int>{}).empty());
  std::vector<int> items(250);
  std::vector<std::size_t> sizes;
  for (const auto& b : splitIntoBatches(items)) sizes.push_back(b.size());
  // The batches start at 0, 100 and 200, and the last end is cut to min(250, 300).
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  // An exact multiple leaves no empty batch behind: the next start, 100, already equals the size.
  EXPECT_EQ(splitIntoBatches(std::vector<int>(100)).size(), 1u);
  EXPECT_EQ(distinctNames({TestProxy("a"), TestProxy("b"), TestProxy("a"), TestProxy("c")}),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ProxiesRules, DelayOrderIsAStrictWeakOrdering) {
  using D = std::optional<std::int64_t>;
  // The names double as the delays in the map below; "absent" has no entry there.
  std::vector<model::Proxy> members = {TestProxy("absent"), TestProxy("120"), TestProxy("0"),
                                       TestProxy("-1"), TestProxy("30")};
  std::map<std::string, D> delays = {{"120", 120}, {"0", 0}, {"-1", -1}, {"30", 30}};
  // Counting first keeps operator[] from inserting a zero for an unknown name, which would rank as
  // measured.
  auto delay = [&](const std::string& n) { return delays.count(n) ? delays[n] : D{}; };
  auto sorted = sortProxiesByDelay(members, delay);
  std::vector<std::string> names;
  for (const auto& p : sorted) names.push_back(p.name);
  // Ends the test on a wrong size, since begin() + 3 below could otherwise run past the end.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"0", "30", "120"}));
  // The last two tie, so either order is right and only their presence is checked.
  EXPECT_TRUE(std::is_permutation(names.begin() + 3, names.end(),
                                  std::vector<std::string>{"absent", "-1"}.begin()));
  // Absent and negative are one class: neither is before the other.
  EXPECT_FALSE(delayLess(D{}, D{-1}));
  EXPECT_FALSE(delayLess(D{-1}, D{}));
  EXPECT_TRUE(delayLess(D{0}, D{}));

  // Many members with many failures: irreflexive, and the equivalence is transitive, checked
  // over every triple of a sample; the sort leaves an ordered list.
  std::mt19937 random(7);
  std::vector<D> values;
  for (int i = 0; i < 2000; ++i) {
    const int r = static_cast<int>(random() % 10);
    // Of ten equal chances three give a failure, two an absent delay and five a delay from 0 to
    // 899, which makes ties between the unmeasured frequent.
    values.push_back(r < 3 ? D{-1} : r < 5 ? D{} : D{static_cast<std::int64_t>(random() % 900)});
  }
  // Three nested loops over 60 values are 216,000 triples; the full 2000 would be far too many.
  std::vector<D> sample(values.begin(), values.begin() + 60);
  for (const auto& a : sample) {
    EXPECT_FALSE(delayLess(a, a));
    for (const auto& b : sample)
      for (const auto& c : sample) {
        if (delayLess(a, b) && delayLess(b, c)) EXPECT_TRUE(delayLess(a, c));
        // Neither before the other means equivalent. An ordering that tied absent with every delay
        // would fail the check below: 30 ties with absent and absent with 120, yet 30 is before
        // 120.
        const bool ab = !delayLess(a, b) && !delayLess(b, a);
        const bool bc = !delayLess(b, c) && !delayLess(c, b);
        if (ab && bc) EXPECT_TRUE(!delayLess(a, c) && !delayLess(c, a));
      }
  }
  // std::sort has undefined behaviour without a strict weak ordering, so this comes after the
  // checks on the sample.
  std::sort(values.begin(), values.end(), delayLess);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end(), delayLess));
}

TEST(ProxiesRules, PinyinKeysAndNameOrder) {
  // 重庆 shows why both characters are read together, as 重 can also be read zhong. The emoji takes
  // two UTF-16 units and must come out whole.
  struct Row {
    std::string name;
    std::string key;
  } rows[] = {
      {"阿里", "a"},  {"Bob", "B"},      {"", ""},    {"b", "b"},        {" 香港", "xiang"},
      {"绿色", "lv"}, {"重庆", "chong"}, {"😀x", "😀"}, {"日本 01", "ri"},
  };
  for (const auto& r : rows) EXPECT_EQ(pinyinSortKey(r.name), r.key) << r.name;

  PinyinKeys keys;
  // Both references are held at once; adding the second key does not disturb the first.
  auto less = [&](const std::string& a, const std::string& b) {
    return pinyinKeyLess(keys.of(a), keys.of(b));
  };
  EXPECT_TRUE(less("阿里", "Bob"));
  // Keys are lower-cased, so these two tie, and a tie must be false in both directions.
  EXPECT_FALSE(less("a", "A"));
  EXPECT_FALSE(less("A", "a"));
  // Only the first character reaches the key, so both names have the key "a".
  EXPECT_FALSE(less("apple", "Avocado"));
  EXPECT_FALSE(less("Avocado", "apple"));
  EXPECT_TRUE(less("", "a"));
  EXPECT_TRUE(less("a", "b"));
  EXPECT_FALSE(less("b", "a"));

  std::vector<model::Proxy> members = {TestProxy("Bob"), TestProxy("阿里"), TestProxy(""),
                                       TestProxy("apple"), TestProxy("日本")};
  std::vector<std::string> names;
  for (const auto& p : sortProxiesByName(members, keys)) names.push_back(p.name);
  EXPECT_EQ(names.front(), "");
  EXPECT_EQ(names.back(), "日本");
  // 阿里 and apple share the key "a" and may take places 1 and 2 in either order, so only the other
  // three places are checked.
  EXPECT_EQ(names[3], "Bob");
  // Eight names come from the comparisons above; of the five members only 日本 is new.
  EXPECT_EQ(keys.size(), 9u);  // keys made once per name
}

TEST(ProxiesRules, ColumnsHeightsLabelsAndIconPatterns) {
  EXPECT_EQ(proxiesColumns(250, model::ProxiesLayout::loose), 1);
  EXPECT_EQ(proxiesColumns(650, model::ProxiesLayout::standard), 3);
  EXPECT_EQ(proxiesColumns(900, model::ProxiesLayout::tight), 4);
  EXPECT_EQ(proxiesColumns(100, model::ProxiesLayout::standard), 2);

  const LineHeights lines{20, 16, 14};
  // Exact comparison of doubles works here because the heights are small whole numbers.
  EXPECT_EQ(proxyCardHeight(model::ProxyCardType::shrink, lines), 84);
  EXPECT_EQ(proxyCardHeight(model::ProxyCardType::expand, lines), 104);
  EXPECT_EQ(proxyCardHeight(model::ProxyCardType::min, lines), 64);

  using K = DelayLook::Kind;
  // The rows sit on the edges where the look changes: -1, 0 and 1, then 599 and 600.
  struct Row {
    std::optional<std::int64_t> delay;
    DelayLook look;
  } rows[] = {
      {std::nullopt, {K::testButton, "", 0}},  {0, {K::spinner, "", 0}},
      {-1, {K::label, "Timeout", 0xFFF44336}}, {1, {K::label, "1 ms", 0xFF4CAF50}},
      {599, {K::label, "599 ms", 0xFF4CAF50}}, {600, {K::label, "600 ms", 0xFFC57F0A}},
  };
  // The -99 only marks the absent row in a failure message.
  for (const auto& r : rows) EXPECT_EQ(delayLook(r.delay), r.look) << r.delay.value_or(-99);

  // The name does contain a bracket, but the key is not a valid expression, so it cannot match.
  EXPECT_FALSE(matchesIconPattern("(", "(HK)"));
  EXPECT_TRUE(matchesIconPattern("HK", "Auto-HK"));
  EXPECT_FALSE(matchesIconPattern("hk", "Auto-HK"));
  EXPECT_TRUE(matchesIconPattern("^Auto", "Auto-HK"));
}

TEST(ProxiesRules, TabControllerSteps) {
  using S = model::ProxiesSelectorState;
  // The current name "b" has index 1, which the first row expects as the start.
  const S three{{"a", "b", "c"}, "b"};
  struct Row {
    const char* what;
    std::optional<S> previous;
    S next;
    TabDecision expected;
  } rows[] = {
      {"first value, stored second", std::nullopt, three, {true, 1}},
      {"first value, gone name", std::nullopt, S{{"a", "b"}, "x"}, {true, 0}},
      {"first value, no name", std::nullopt, S{{"a"}, std::nullopt}, {true, 0}},
      {"equal", three, three, {false, std::nullopt}},
      {"another profile, as many groups", three, S{{"x", "y", "z"}, "z"}, {false, std::nullopt}},
      {"count changes", three, S{{"a", "b"}, "b"}, {true, 1}},
      {"no groups", three, S{{}, "b"}, {true, std::nullopt}},
  };
  // In the last row "b" is still the current name, yet no index is expected, because the check for
  // no groups comes before the search.
  for (const auto& r : rows) {
    const auto d = decideTabs(r.previous, r.next);
    // TabDecision declares no operator==, so its two fields are compared one by one.
    EXPECT_EQ(d.rebuild, r.expected.rebuild) << r.what;
    EXPECT_EQ(d.startIndex, r.expected.startIndex) << r.what;
  }
}

}  // namespace
}  // namespace veyra::app::controller
