#include "engine/listener/reality/reality.h"
#include <gtest/gtest.h>
TEST(Reality, Placeholder) {}
