/*
 * Generates the app's colour scheme from a seed and decides whether it is the dark one. A set
 * primary colour wins over the platform's colour, which wins over the fallback seed; pure black is
 * then applied on top of the generated dark scheme.
 */
#include "app/screens/root_theme.h"

#include <QColor>
#include <algorithm>

namespace veyra::app::screens {

theme::ColorScheme rootScheme(const model::ThemeProps& props, const model::ColorSchemes& platform,
                              bool dark) {
  theme::ColorScheme s;
  if (props.primaryColor) {
    s = theme::SchemeFromSeed(static_cast<theme::Argb>(*props.primaryColor),
                              theme::SchemeVariant::kRainbow, dark);
  } else {
    const auto& system = dark ? platform.darkColorScheme : platform.lightColorScheme;
    const theme::Argb seed = system ? static_cast<theme::Argb>(*system) : kFallbackSeed;
    s = theme::SchemeFromSeed(seed, theme::SchemeVariant::kTonalSpot, dark);
  }
  if (dark && props.pureBlack) {
    // Must be read before surfaceContainer is blackened below, as the new surface comes from the
    // old container: #1F1F1F has lightness 0.122, less 0.05 is 0.072, giving #121212.
    const QColor container = QColor::fromRgba(s.surfaceContainer).toHsl();
    const QColor darker = QColor::fromHslF(container.hslHueF(), container.hslSaturationF(),
                                           std::max(0.0f, container.lightnessF() - 0.05f));
    s.surface = darker.rgba();
    s.surfaceContainer = 0xFF000000;
  }
  return s;
}

bool rootDark(model::ThemeMode mode, std::optional<model::Brightness> platform) {
  switch (mode) {
    case model::ThemeMode::light:
      return false;
    case model::ThemeMode::dark:
      return true;
    case model::ThemeMode::system:
      break;
  }
  // An empty optional equals no brightness, so an unknown platform gives false.
  return platform == model::Brightness::dark;
}

}  // namespace veyra::app::screens
