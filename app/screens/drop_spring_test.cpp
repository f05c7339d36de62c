#include "app/screens/drop_spring.h"

#include <gtest/gtest.h>

#include <cmath>

namespace veyra::app::screens {
namespace {

TEST(DropSpringTest, StartsAtRestOvershootsOnceAndLands) {
  EXPECT_DOUBLE_EQ(DropSpring::position(0), 0);
  EXPECT_DOUBLE_EQ(DropSpring::velocity(0), 0);
  // The equation of motion m x'' + c x' + k (x - 1) = 0 holds along the way.
  for (double t : {0.05, 0.2, 0.5, 1.0}) {
    const double h = 1e-5;
    const double accel = (DropSpring::velocity(t + h) - DropSpring::velocity(t - h)) / (2 * h);
    EXPECT_NEAR(DropSpring::kMass * accel + DropSpring::kDamping * DropSpring::velocity(t) +
                    DropSpring::kStiffness * (DropSpring::position(t) - 1),
                0, 1e-4)
        << t;
  }
  // Damping ratio 0.5: the peak at pi / omega_d is 16.3 % past the place.
  const double peak = M_PI / (10 * std::sqrt(0.75));
  EXPECT_NEAR(DropSpring::position(peak), 1 + std::exp(-M_PI * 0.5 / std::sqrt(0.75)), 1e-9);
  EXPECT_FALSE(DropSpring::landed(0.5));
  double t = 0;
  while (!DropSpring::landed(t)) t += 1.0 / 60;
  EXPECT_GT(t, 1.0);
  EXPECT_LT(t, 2.0);
}

}  // namespace
}  // namespace veyra::app::screens
