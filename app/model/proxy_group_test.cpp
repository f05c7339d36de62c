/*
 * Checks that a group's type is accepted only under its exact configuration name, and that a group
 * keeps its value on a trip through JSON with unset fields written as null.
 */
#include "app/model/proxy_group.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

TEST(ProxyGroup, TypeReadsByConfigurationNameOnly) {
  struct Case {
    const char* type;
    std::optional<GroupType> want;
  } cases[] = {
      {"url-test", GroupType::URLTest},
      {"select", GroupType::Selector},
      {"load-balance", GroupType::LoadBalance},
      {"relay", GroupType::Relay},
      {"URL-Test", std::nullopt},
      {"URLTest", std::nullopt},
      {"Selector", std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = ProxyGroup::fromJson(Json{{"name", "g"}, {"type", c.type}});
    if (c.want) {
      ASSERT_TRUE(g) << c.type;
      EXPECT_EQ(g->type, *c.want);
    } else {
      ASSERT_FALSE(g) << c.type;
      // A string with the wrong spelling has to fail as an unknown enum name, which is a different
      // payload from the type error that a non-string gives.
      EXPECT_NE(g.error().As<EnumDecodeError>(), nullptr);
    }
  }
  EXPECT_FALSE(ProxyGroup::fromJson(Json{{"name", "g"}}));
  EXPECT_FALSE(ProxyGroup::fromJson(Json{{"name", "g"}, {"type", 1}}));
}

TEST(ProxyGroup, WritesAllFifteenKeysAndReadsBack) {
  auto g = ProxyGroup::fromJson(Json{{"name", "auto"}, {"type", "url-test"}});
  ASSERT_TRUE(g);
  Json j = g->toJson();
  ASSERT_EQ(j.size(), 15u);
  EXPECT_EQ(j["type"], "url-test");
  int nulls = 0;
  for (const auto& v : j) nulls += v.is_null();
  // Fifteen keys less name and type leave 13 unset optionals, which are written as null, not left
  // out.
  EXPECT_EQ(nulls, 13);
  // The keys keep the order of the field table; sorted keys would begin with "exclude-filter".
  EXPECT_EQ(j.begin().key(), "name");
  EXPECT_TRUE(j.contains("max-failed-times") && j.contains("expected-status"));

  ProxyGroup full = copyWith(*g, [](ProxyGroup& p) {
    p.proxies = std::vector<std::string>{"a", "b"};
    p.interval = 300;
    p.lazy = true;
    p.excludeType = "direct";
  });
  EXPECT_EQ(ProxyGroup::fromJson(full.toJson()).value(), full);
  ProxyGroup swapped = copyWith(full, [](ProxyGroup& p) { p.proxies = {{"b", "a"}}; });
  EXPECT_NE(swapped, full);
}

}  // namespace
}  // namespace veyra::app::model
