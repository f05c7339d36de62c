/*
 * Checks that the process-lookup words are read in any case, that a value prints as its lower-case
 * word, and that unknown and empty text fail alike.
 */
#include "engine/config/modes.h"

#include <gtest/gtest.h>

namespace veyra::config {
namespace {

TEST(ModesTest, FindProcessModeReadsInAnyCase) {
  EXPECT_EQ(*ParseFindProcessMode("ALWAYS"), FindProcessMode::Always);
  EXPECT_EQ(*ParseFindProcessMode("Strict"), FindProcessMode::Strict);
  EXPECT_EQ(ToString(FindProcessMode::Off), "off");
  EXPECT_EQ(ParseFindProcessMode("never").error().Message(), "invalid find process mode");
  EXPECT_EQ(ParseFindProcessMode("").error().Message(), "invalid find process mode");
}

}  // namespace
}  // namespace veyra::config
