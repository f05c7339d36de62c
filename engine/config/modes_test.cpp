#include "engine/config/modes.h"

#include <gtest/gtest.h>

namespace veyra::config {
namespace {

TEST(ModesTest, ReadInAnyCaseWriteLowerCase) {
  for (auto [in, want] : {std::pair{"Global", TunnelMode::Global},
                          {"RULE", TunnelMode::Rule},
                          {"direct", TunnelMode::Direct}}) {
    auto m = ParseTunnelMode(in);
    ASSERT_TRUE(m) << in;
    EXPECT_EQ(*m, want);
  }
  EXPECT_EQ(ToString(TunnelMode::Direct), "direct");
  EXPECT_EQ(ParseTunnelMode("proxy").error().Message(), "invalid mode");
  EXPECT_EQ(ParseTunnelMode("").error().Message(), "invalid mode");

  EXPECT_EQ(*ParseFindProcessMode("ALWAYS"), FindProcessMode::Always);
  EXPECT_EQ(ToString(FindProcessMode::Off), "off");
  EXPECT_EQ(ParseFindProcessMode("never").error().Message(), "invalid find process mode");
}

}  // namespace
}  // namespace veyra::config
