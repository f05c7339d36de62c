/*
 * Checks that the configuration's accessors and the geo data's own read and write one setting, in
 * both directions, and that the default configuration follows it.
 */
#include <gtest/gtest.h>

#include "engine/component/geodata/geodata.h"
#include "engine/config/raw_config.h"

namespace veyra::config {
namespace {

TEST(GeodataMode, OneSettingForBoth) {
  SetGeodataMode(true);
  EXPECT_TRUE(component::geodata::GeodataMode());
  component::geodata::SetGeodataMode(false);
  EXPECT_FALSE(GeodataMode());
  component::geodata::SetGeodataMode(true);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  SetGeodataMode(false);
}

}  // namespace
}  // namespace veyra::config
