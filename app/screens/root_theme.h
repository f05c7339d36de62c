// The app root's themes: the scheme of each brightness from the theme settings and the
// platform's colour schemes, with the pure-black adjustment of the dark one.
#pragma once

#include <optional>

#include "app/model/app_settings.h"
#include "app/model/app_state.h"
#include "app/screens/theme/color_scheme.h"

namespace veyra::app::screens {

inline constexpr theme::Argb kFallbackSeed = 0xFF1976D2;

// primaryColor set: the rainbow scheme of it. Else the tonal spot of the platform's scheme of
// that brightness, else of 0xFF1976D2. Dark with pureBlack: surfaceContainer becomes black and
// surface the old surfaceContainer 0.05 darker in HSL lightness (not below 0).
theme::ColorScheme rootScheme(const model::ThemeProps& props, const model::ColorSchemes& platform,
                              bool dark);

// themeMode system follows the platform's brightness (light when unknown).
bool rootDark(model::ThemeMode mode, std::optional<model::Brightness> platform);

}  // namespace veyra::app::screens
