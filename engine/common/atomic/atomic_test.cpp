/*
 * Exercises the cells together with their JSON forms. An empty typed cell reads as the zero value
 * yet refuses a compare-and-swap, and a JSON value of the wrong kind leaves a scalar cell
 * unchanged.
 */
#include "engine/common/atomic/atomic.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/common/atomic/json.h"

namespace veyra::atomic {
namespace {

TEST(Atomic, TypedValue) {
  TypedValue<std::string> never;
  EXPECT_EQ(never.Load(), "");
  EXPECT_FALSE(never.CompareAndSwap("", "x"));  // an empty cell never matches
  // A stored empty string is a value, unlike an empty cell, so the swap refused above succeeds
  // here.
  auto made = NewTypedValue<std::string>("");
  EXPECT_TRUE(made->CompareAndSwap("", "x"));
  EXPECT_EQ(made->Load(), "x");
  EXPECT_EQ(made->Swap("y"), "x");
  TypedValue<std::chrono::nanoseconds> d;
  EXPECT_EQ(d.Load().count(), 0);
}

TEST(Atomic, ScalarJson) {
  Bool b;
  EXPECT_FALSE(UnmarshalJSON(b, nlohmann::ordered_json(1)));
  EXPECT_FALSE(b.Load());
  EXPECT_TRUE(UnmarshalJSON(b, nlohmann::ordered_json(true)));
  EXPECT_EQ(b.String(), "true");
  Uint32 u;
  EXPECT_FALSE(UnmarshalJSON(u, nlohmann::ordered_json(-1)));
  EXPECT_TRUE(UnmarshalJSON(u, nlohmann::ordered_json(4294967295ULL)));
  EXPECT_EQ(u.Load(), 4294967295U);
  // One above the largest 32-bit value, refused instead of wrapping to 0.
  EXPECT_FALSE(UnmarshalJSON(u, nlohmann::ordered_json(4294967296ULL)));
  Int64 i(-5);
  EXPECT_EQ(i.String(), "-5");
  EXPECT_EQ(i.Add(7), 2);
  EXPECT_EQ(MarshalJSON(i).dump(), "2");
}

}  // namespace
}  // namespace veyra::atomic
