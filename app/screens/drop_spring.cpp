/*
 * Evaluates the exact solution of the spring equation from the elapsed time alone, so no state is
 * kept and frames may be skipped or repeated.
 */
#include "app/screens/drop_spring.h"

#include <cmath>

namespace veyra::app::screens {
namespace {

// Under-damped: damping ratio 0.5 for these constants.
constexpr double kOmega = 10;  // sqrt(stiffness / mass)
constexpr double kZeta = DropSpring::kDamping / (2 * kOmega * DropSpring::kMass);
// Real only while kZeta is below 1; here 10 * sqrt(0.75), about 8.66.
const double kOmegaD = kOmega * std::sqrt(1 - kZeta * kZeta);

}  // namespace

double DropSpring::position(double t) {
  if (t <= 0) return 0;
  const double decay = std::exp(-kZeta * kOmega * t);
  return 1 - decay * (std::cos(kOmegaD * t) + kZeta * kOmega / kOmegaD * std::sin(kOmegaD * t));
}

double DropSpring::velocity(double t) {
  if (t <= 0) return 0;
  return std::exp(-kZeta * kOmega * t) * kOmega * kOmega / kOmegaD * std::sin(kOmegaD * t);
}

bool DropSpring::landed(double t) {
  // Speed counts too, because the card also crosses 1 while still moving fast.
  return std::abs(position(t) - 1) < kTolerance && std::abs(velocity(t)) < kTolerance;
}

}  // namespace veyra::app::screens
