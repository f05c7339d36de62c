/*
 * Checks the text and JSON forms of the tunnel mode and the status holder, including values
 * outside the enumerators.
 */
#include "engine/tunnel/mode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::tunnel {
namespace {

using json = nlohmann::ordered_json;

TEST(TunnelMode, TextForms) {
  EXPECT_EQ(ToString(TunnelMode::Global), "global");
  EXPECT_EQ(ToString(TunnelMode::Rule), "rule");
  EXPECT_EQ(ToString(TunnelMode::Direct), "direct");
  // The cast yields a value without an enumerator, which must still give printable text.
  EXPECT_EQ(ToString(static_cast<TunnelMode>(5)), "Unknown");
  EXPECT_EQ(ToJSON(TunnelMode::Direct).dump(), "\"direct\"");
}

TEST(TunnelMode, Readers) {
  // An empty want means that the input must be rejected.
  struct Case {
    json in;
    std::optional<TunnelMode> want;
  } cases[] = {
      {"GLOBAL", TunnelMode::Global},  // case-insensitive
      {"rule", TunnelMode::Rule},
      {"Direct", TunnelMode::Direct},
      {"Rules", std::nullopt},  // exact words only
      {"", std::nullopt},
      {1, std::nullopt},  // not a string: read as ""
      {nullptr, std::nullopt},
  };
  // Each failure prints its JSON input, since the loop alone would not tell which case broke.
  for (const auto& c : cases) {
    auto got = TunnelModeFromJSON(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in.dump();
      EXPECT_EQ(*got, *c.want) << c.in.dump();
    } else {
      ASSERT_FALSE(got) << c.in.dump();
      EXPECT_EQ(got.error().String(), "invalid mode") << c.in.dump();
    }
  }
}

TEST(TunnelStatus, AtomicStatus) {
  // A default-constructed holder starts suspended, so nothing counts as running until a Store says
  // so.
  AtomicStatus s;
  EXPECT_EQ(s.Load(), TunnelStatus::Suspend);
  EXPECT_EQ(s.String(), "suspend");
  s.Store(TunnelStatus::Inner);
  EXPECT_EQ(s.String(), "inner");
  s.Store(TunnelStatus::Running);
  EXPECT_EQ(s.String(), "running");
  EXPECT_EQ(ToString(static_cast<TunnelStatus>(9)), "Unknown");
}

}  // namespace
}  // namespace veyra::tunnel
