// The drop clock of the drag-sort grid: a damped spring (mass 1, stiffness 100, damping 10) that
// carries a dropped card from 0 (where it was released) to 1 (its place), overshooting a little.
#pragma once

namespace veyra::app::screens {

class DropSpring {
 public:
  static constexpr double kMass = 1;
  static constexpr double kStiffness = 100;
  static constexpr double kDamping = 10;
  // Landed once both the distance to 1 and the speed are below this.
  static constexpr double kTolerance = 1e-3;

  // Progress at `seconds` after the drop, starting at rest.
  static double position(double seconds);
  static double velocity(double seconds);
  static bool landed(double seconds);
};

}  // namespace veyra::app::screens
