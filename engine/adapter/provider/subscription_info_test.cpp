/*
 * Checks the header reader, the value parser and the JSON output against tables of inputs. The
 * fixture silences log output and captures warnings through a log subscription, so a case can
 * compare both the record and the exact warning text. The value table calls the parser directly,
 * which keeps spaces and letter case that the header reader would have removed.
 */
#include "engine/adapter/provider/subscription_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "engine/log/log.h"

namespace veyra::adapter::provider {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

class SubscriptionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
  }
  void TearDown() override { log::SetOutput(nullptr); }
  // The record and the warnings logged while reading it.
  std::pair<SubscriptionInfo, std::vector<std::string>> Read(std::string_view text) {
    // Subscribed before the call, so that warnings logged during the read reach this subscription.
    auto sub = log::Subscribe();
    SubscriptionInfo info = NewSubscriptionInfo(text);
    std::vector<std::string> warnings;
    // Drains what is queued and stops at the first empty answer. Events of other levels are
    // dropped, so they cannot fail a case.
    while (auto e = sub->TryReceive())
      if (e->LogLevel == log::LogLevel::Warning) warnings.push_back(e->Payload);
    log::UnSubscribe(sub);
    return {info, warnings};
  }
};

TEST_F(SubscriptionInfoTest, Headers) {
  // The two 20-digit totals exceed even an unsigned 64-bit magnitude. They pass through the
  // floating-point path and are clamped to kMax and kMin without a warning.
  struct Case {
    const char* text;
    SubscriptionInfo want;
  } cases[] = {
      {"upload=100; download=200; total=1000; expire=86400", {100, 200, 1000, 86400}},
      {"Upload = 5", {5, 0, 0, 0}},        // case and spaces anywhere
      {"Total = 1.5e3", {0, 0, 1500, 0}},  // real numbers truncate
      {"expire=12.9", {0, 0, 0, 12}},
      {"expire=-3", {0, 0, 0, -3}},
      {"upload=1;upload=2", {2, 0, 0, 0}},     // the later item wins
      {"total=10;noequals;;", {0, 0, 10, 0}},  // pieces without "=" are skipped
      {"foo=1; total=7", {0, 0, 7, 0}},        // unknown keys ignored
      {"", {}},
      {"total=99999999999999999999", {0, 0, kMax, 0}},
      {"total=-99999999999999999999", {0, 0, kMin, 0}},
  };
  for (const auto& c : cases) {
    auto [info, warnings] = Read(c.text);
    EXPECT_EQ(info, c.want) << c.text;
    // The braced results also cover skipped pieces and unknown keys, which must stay silent as
    // long as the value parses.
    EXPECT_THAT(warnings, ::testing::IsEmpty()) << c.text;
  }
}

TEST_F(SubscriptionInfoTest, BadValuesWarnAndKeepEarlierItems) {
  struct Case {
    const char* text;
    SubscriptionInfo want;
    // Null means the value is accepted and no warning may appear, as for "1_000", where the
    // underscore stands between digits.
    const char* value;  // as quoted in the warning
  } cases[] = {
      {"upload=abc", {}, "abc"},
      {"upload=7;upload=abc", {7, 0, 0, 0}, "abc"},
      {"foo=bar", {}, "bar"},
      {"upload=\t5", {}, "\t5"},  // only spaces are removed
      {"total=", {}, ""},
      {"total=1e400", {}, "1e400"},  // too large for a double
      {"total=0x10", {}, "0x10"},    // a hexadecimal number needs its exponent
      {"total=1_000", {0, 0, 1000, 0}, nullptr},
      {"total=_1", {}, "_1"},
      {"download=a=1", {}, "a=1"},  // cut at the first "="
  };
  for (const auto& c : cases) {
    auto [info, warnings] = Read(c.text);
    EXPECT_EQ(info, c.want) << c.text;
    if (c.value) {
      // ElementsAre demands exactly one warning with this full text, so a duplicate or an extra
      // one fails the case.
      EXPECT_THAT(warnings,
                  ::testing::ElementsAre(std::string("[Provider] get subscription-userinfo: "
                                                     "failed to parse value '") +
                                         c.value + "'"))
          << c.text;
    } else {
      EXPECT_THAT(warnings, ::testing::IsEmpty()) << c.text;
    }
  }
}

TEST_F(SubscriptionInfoTest, ValueForms) {
  // The integers at the 64-bit limits take the exact path. 9223372036854775808 is one too large
  // for it, becomes 2^63 as a double and is clamped to kMax.
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"+42", 42},
      {"-9223372036854775808", kMin},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {".5", 0},
      {"5.", 5},
      {"-2.9", -2},
      {"1e3", 1000},
      {"0x1p4", 16},
      {"0x1.8P1", 3},
      {"inf", kMax},
      {"-Infinity", kMin},
      {"nan", 0},
      {"1e-400", 0},
      {"1_0.5", 10},
  };
  for (const auto& c : cases) {
    auto v = parseValue(c.text);
    // Ends the test on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // Each text breaks one of the syntax rules: a signed "nan", an exponent without digits, a
  // mantissa without digits, a misplaced underscore, an unsupported prefix, or a stray space or
  // sign.
  for (const char* bad : {"+nan", "infin", "1e", "1e+", ".", "0x", "0x.p1", "1_", "1__0", "1._5",
                          "0b1", " 1", "1 ", "--1", "1e_5"})
    EXPECT_FALSE(parseValue(bad)) << bad;
}

TEST_F(SubscriptionInfoTest, JsonKeepsFieldOrder) {
  nlohmann::ordered_json j = NewSubscriptionInfo("total=10");
  // The dumped text is compared because it shows the key order as well as the values.
  EXPECT_EQ(j.dump(), R"({"Upload":0,"Download":0,"Total":10,"Expire":0})");
  j = NewSubscriptionInfo("upload=100; download=200; total=1000; expire=86400");
  EXPECT_EQ(j.dump(), R"({"Upload":100,"Download":200,"Total":1000,"Expire":86400})");
}

}  // namespace
}  // namespace veyra::adapter::provider
