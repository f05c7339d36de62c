/*
 * Pins down how moments are read and written and how JSON values compare. Texts pass through Parse
 * and ToIso together, so most cases check both directions at once. Numeric offsets are expected
 * back as UTC.
 */
#include "app/model/values.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

TEST(DateTime, ParsesIsoAndWritesMillisAndMicros) {
  struct Case {
    const char* in;
    const char* out;  // the UTC text written back
  } cases[] = {
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30.000Z"},
      {"2024-03-01T10:20:30.5Z", "2024-03-01T10:20:30.500Z"},
      {"2024-03-01T10:20:30.123456Z", "2024-03-01T10:20:30.123456Z"},
      {"2024-03-01T10:20:30.123456789+08:00", "2024-03-01T02:20:30.123456Z"},
      {"2024-03-01T00:20:30-0130", "2024-03-01T01:50:30.000Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"2024-03-01T10:20:30.1234567890123456789012345Z", "2024-03-01T10:20:30.123456Z"},
  };
  for (const auto& c : cases) {
    auto d = DateTime::Parse(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_TRUE(d->isUtc);
    EXPECT_EQ(d->ToIso(), c.out) << c.in;
  }
  // In turn: a month out of range, a date without a time, no date at all, and text left after the
  // zone.
  for (const char* bad : {"2024-13-01T00:00:00Z", "2024-03-01", "yesterday", "2024-03-01T10:20Zx"})
    EXPECT_FALSE(DateTime::Parse(bad)) << bad;
}

TEST(DateTime, LocalTimesKeepTheirKind) {
  auto local = DateTime::Parse("2024-03-01T10:20:30.250");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->isUtc);
  // Parse and ToIso both use the machine's zone, so the text comes back unchanged wherever the
  // test runs.
  EXPECT_EQ(local->ToIso(), "2024-03-01T10:20:30.250");
  auto utc = DateTime::Parse("2024-03-01T10:20:30.250Z");
  EXPECT_NE(*local, *utc);  // the kind counts even when the moments agree
}

TEST(JsonValue, DeepEqualityIgnoresKeyOrder) {
  JsonValue a(Json::parse(R"({"x": [1, {"p": 1, "q": 2}], "y": null})"));
  // Besides the changed key order, 1.0 stands for 1, so this also covers equality and hashing
  // across number types.
  JsonValue b(Json::parse(R"({"y": null, "x": [1.0, {"q": 2, "p": 1}]})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(Hash(a), Hash(b));
  // Array order does count, and the missing "y" is not the same as a null one.
  EXPECT_NE(a, JsonValue(Json::parse(R"({"x": [{"q": 2, "p": 1}, 1]})")));
  EXPECT_TRUE(JsonValue().IsNull());
  EXPECT_EQ(JsonValue(), JsonValue(Json()));
}

}  // namespace
}  // namespace veyra::app::model
