/*
 * Checks the text of traffic counts and the places where equality is not plain memberwise
 * comparison: shared lists, IpInfo, messages and sets. Most cases build two records, change one
 * aspect and compare them.
 */
#include "app/model/app_state.h"

#include <gtest/gtest.h>

namespace veyra::app::model {
namespace {

TEST(Traffic, ByteCountsPrintWithTheirUnit) {
  EXPECT_EQ(ToString(TrafficSample()), "0B↑ 0B↓");
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1024, "1024B"},  // at most 1024 stays in bytes
      {1025, "1KB"},
      {1536, "1.5KB"},
      {1048576, "1024KB"},
      {1048577 + 5 * 1048576, "6MB"},
      {(1LL << 30) * 2, "2GB"},
      {(1LL << 40) + (1LL << 39), "1.5TB"},
      {1234567, "1.18MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(TrafficValue{c.bytes}), c.text) << c.bytes;
  TrafficSample s(2048, std::nullopt);
  EXPECT_EQ(ToString(s), "2KB↑ 0B↓");
  // The bound also pins the unit: a current time in seconds would be only about 1.6 to 1.8
  // billion.
  EXPECT_GT(s.time, 1600000000000);
  TrafficSample copy = s;
  EXPECT_EQ(copy, s);
  EXPECT_EQ(Hash(copy), Hash(s));
}

TEST(AppState, BoundedListsCompareByIdentity) {
  AppState a;
  AppState b = a;
  EXPECT_EQ(a, b);
  a.logs->Add(Log(LogLevel::info, "x"));  // in place: both share the list
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.logs->size(), 1u);
  AppState fresh;
  EXPECT_NE(fresh, a);  // equal contents are not enough
  // The copy keeps the list identities of `a`, so sortNum alone makes the difference.
  AppState sorted = copyWith(a, [](AppState& s) { s.sortNum = 1; });
  EXPECT_NE(sorted, a);

  BoundedList<int> list(3);
  // Adds 0 to 4 to a list of three: 3 pushes out 0 and 4 pushes out 1, leaving 2, 3, 4.
  for (int i = 0; i < 5; ++i) list.Add(i);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], 2);
  EXPECT_EQ(a.requests->max(), 1000u);
  EXPECT_EQ(a.traffics->max(), 30u);
}

TEST(PageRecords, DepartingEqualities) {
  IpInfo x("1.2.3.4", "US"), y("1.2.3.4", "US");
  EXPECT_NE(x, y);
  EXPECT_EQ(x.ToString(), "IpInfo{ip: 1.2.3.4, countryCode: US}");
  // The first two records share copies of x and so its serial; `after` holds a newly built IpInfo
  // with the same texts.
  NetworkDetectionState before{false, x};
  NetworkDetectionState after{false, IpInfo("1.2.3.4", "US")};
  EXPECT_NE(before, after);
  EXPECT_EQ(before, (NetworkDetectionState{false, x}));

  CommonMessage m1{"1", "saved", std::chrono::seconds(3)};
  // Only the duration differs, and it is excluded from both equality and hash.
  CommonMessage m2{"1", "saved", std::chrono::seconds(9)};
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(m1.Hash(), m2.Hash());
  EXPECT_EQ(m1.ToString(), "CommonMessage(id: 1, text: saved, duration: 0:00:03.000000)");

  EXPECT_EQ((DonutChartData{0.25, 0xFF00FF00}.ToString()), "DonutChartData{_value: 0.25}");
  EXPECT_NE((DonutChartData{0.25, 1}), (DonutChartData{0.25, 2}));
}

TEST(SelectorStates, CompareCollectionsByContents) {
  ProxiesListSelectorState a{{"g1"}, {"g1", "g2"}, ProxiesSortType::delay, ProxyCardType::min, 1,
                             2};
  // The unfold set is given in the other order: equality and hash ignore it, while the text below
  // follows insertion order.
  ProxiesListSelectorState b{{"g1"}, {"g2", "g1"}, ProxiesSortType::delay, ProxyCardType::min, 1,
                             2};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_EQ(a.ToString(),
            "ProxiesListSelectorState(groupNames: [g1], currentUnfoldSet: {g1, g2}, "
            "proxiesSortType: ProxiesSortType.delay, proxyCardType: ProxyCardType.min, sortNum: "
            "1, columns: 2)");
  TrayState t;
  t.selectedMap.Set("GLOBAL", "a");
  // TrayState holds no identity-compared member, so two default ones would be equal and the map
  // entry alone separates them.
  EXPECT_NE(t, TrayState{});
  EXPECT_NE(t.ToString().find("selectedMap: {GLOBAL: a}"), std::string::npos);
  EXPECT_NE(t.ToString().find("brightness: null"), std::string::npos);
}

}  // namespace
}  // namespace veyra::app::model
