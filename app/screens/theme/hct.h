// CAM16 and HCT (CAM16 hue and chroma with CIE L* as tone) under the default viewing conditions
// (D65 white, adapting luminance of an L* 50 grey at 200/π nits, L* 50 background, average
// surround), and the solver that turns a hue, chroma and tone back into an sRGB colour.
#pragma once

#include "app/screens/theme/color_scheme.h"

namespace veyra::app::theme {

struct Cam16 {
  double hue = 0;  // degrees, [0, 360)
  double chroma = 0;
  double j = 0;  // lightness

  static Cam16 FromArgb(Argb argb);
};

struct Hct {
  double hue = 0;
  double chroma = 0;
  double tone = 0;  // L*, 0..100

  static Hct FromArgb(Argb argb);
};

// An angle in degrees brought into [0, 360).
double SanitizeDegrees(double degrees);

// L* of a relative luminance Y (0..100) and back.
double LstarFromY(double y);
double YFromLstar(double lstar);
double LstarFromArgb(Argb argb);

// The opaque sRGB colour of the given hue, chroma and tone. A chroma that the gamut cannot hold
// at that hue and tone gives the most chromatic colour there is with the same hue and tone.
Argb SolveHct(double hue, double chroma, double tone);

}  // namespace veyra::app::theme
