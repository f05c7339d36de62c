// The library set plus GoogleTest, precompiled once for every unit-test binary.
#pragma once

#include "engine.h"

#include <gtest/gtest.h>
