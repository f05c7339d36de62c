/*
 * Exercises the write helpers and the derived values against the providers of a fresh
 * StateFixture. Listeners count notifications and counters in the compute functions count
 * recomputations, so the tests pin down how often something happens as well as the resulting
 * value.
 */
#include "app/controller/app_providers.h"

#include <gtest/gtest.h>

#include "app/controller/derived.h"
#include "app/controller/testing/recording_controller.h"

namespace veyra::app::controller {
namespace {

using testing::StateFixture;

model::Connection Request(int i) {
  model::Connection c;
  c.id = std::to_string(i);
  return c;
}

TEST(AppProviders, RingAppendsShareStorageDropTheOldestAndNotifyOnce) {
  StateFixture f;
  auto& requests = f.state.providers().requestsProvider;
  int notices = 0;
  requests.Listen([&](auto&, auto&) { ++notices; });
  const auto earlier = requests.Read();
  // Ids 0 to 1000 are 1001 items for a ring that keeps 1000: id "0" falls out, leaving "1" at
  // index 0 and "1000" at index 999.
  for (int i = 0; i < 1001; ++i) appendRing(requests, Request(i));
  EXPECT_EQ(notices, 1001);
  const auto& ring = *f.state.appState().requests;
  ASSERT_EQ(ring.size(), 1000u);
  EXPECT_EQ(ring[0].id, "1");
  EXPECT_EQ(ring[999].id, "1000");
  EXPECT_EQ(earlier->size(), 1000u);  // the earlier value sees the later items
  // Both handles share the storage, yet they must compare unequal, because the new identity is
  // what makes the append count as a change.
  EXPECT_FALSE(earlier == requests.Read());

  auto& traffics = f.state.providers().trafficsProvider;
  // Samples 0 to 30 go into a ring of 30, so sample 0 is dropped and the oldest left has an up
  // value of 1.
  for (int i = 0; i < 31; ++i) appendRing(traffics, model::TrafficSample(i, 0));
  ASSERT_EQ(traffics.Read()->size(), 30u);
  EXPECT_EQ((*traffics.Read())[0].up.value, 1);
}

TEST(AppProviders, UpdateAndSetProviderReplaceOnlyKnownNames) {
  StateFixture f;
  auto& sort = f.state.providers().sortNumProvider;
  updateProviderState(sort, [](std::int64_t n) { return n + 2; });
  EXPECT_EQ(f.state.appState().sortNum, 2);

  auto& providers = f.state.providers().providersProvider;
  model::ExternalProvider a;
  a.name = "a";
  providers.Set({a});
  int notices = 0;
  providers.Listen([&](auto&, auto&) { ++notices; });
  model::ExternalProvider other;
  other.name = "b";
  // An unknown name and then an empty value: neither may notify or add an entry.
  setProvider(providers, other);
  setProvider(providers, std::nullopt);
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(providers.Read().size(), 1u);
  a.count = 7;
  setProvider(providers, a);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(f.state.appState().providers.at(0).count, 7);
}

TEST(AppProviders, DerivedValuesRecomputeOnSelectedPartsAndNotifyOnValueChange) {
  StateFixture f;
  auto& p = f.state.providers();
  int computed = 0;
  Derived<bool> statsOnly([&] {
    ++computed;
    return p.appSettingProvider.Read().onlyStatisticsProxy;
  });
  // The selector limits the watch to one field, so changes elsewhere in the settings must not
  // trigger the compute function.
  statsOnly.watch(p.appSettingProvider,
                  [](const model::AppSettingProps& s) { return s.onlyStatisticsProxy; });
  std::vector<bool> seen;
  statsOnly.Listen([&](bool, bool next) { seen.push_back(next); });
  auto s = p.appSettingProvider.Read();
  s.openLogs = !s.openLogs;  // another field: no recomputation
  p.appSettingProvider.Set(s);
  // The one computation is the initial one; the openLogs change added none.
  EXPECT_EQ(computed, 1);
  s.onlyStatisticsProxy = !s.onlyStatisticsProxy;
  p.appSettingProvider.Set(s);
  EXPECT_EQ(computed, 2);
  // The listener saw one value, the flipped flag, and nothing for the openLogs change.
  EXPECT_EQ(seen, (std::vector<bool>{s.onlyStatisticsProxy}));

  int made = 0;
  // The factory runs once for each name not yet in the family; made counts those runs.
  Family<std::string, bool> isGroup([&](const std::string& name) {
    ++made;
    auto d = std::make_unique<Derived<bool>>([&p, name] {
      for (const auto& g : p.groupsProvider.Read())
        if (g.name == name) return true;
      return false;
    });
    d->watch(p.groupsProvider);
    return d;
  });
  EXPECT_FALSE(isGroup("GLOBAL").Read());
  // The second read of the same name must reuse the entry, so made stays at 1.
  EXPECT_FALSE(isGroup("GLOBAL").Read());
  EXPECT_EQ(made, 1);
  model::Group g;
  g.name = "GLOBAL";
  p.groupsProvider.Set({g});
  // The same entry turns true because it watches the groups provider.
  EXPECT_TRUE(isGroup("GLOBAL").Read());
  EXPECT_FALSE(isGroup("other").Read());
  EXPECT_EQ(isGroup.size(), 2u);
}

}  // namespace
}  // namespace veyra::app::controller
