/*
 * Checks the seed choice, the pure-black adjustment and the theme mode. Expected colours in the
 * table are literal hex values, while the platform and fallback cases compare against a scheme
 * generated directly from the expected seed.
 */
#include "app/screens/root_theme.h"

#include <gtest/gtest.h>

#include <QColor>

namespace veyra::app::screens {
namespace {

// QColor's name() has the form #RRGGBB, so alpha is not compared here.
std::string Hex(theme::Argb c) { return QColor::fromRgba(c).name().toUpper().toStdString(); }

TEST(RootTheme, SchemesByPrimaryColourPlatformAndPureBlack) {
  model::ColorSchemes none;
  model::ColorSchemes platform;
  platform.lightColorScheme = 0xFFE91E63;
  platform.darkColorScheme = 0xFFE91E63;
  struct Row {
    std::optional<std::int64_t> primary;
    bool pureBlack;
    bool dark;
    model::ColorSchemes platform;
    const char* surface;
    const char* surfaceContainer;  // "" not checked
  } rows[] = {
      {0xFF1976D2, true, true, none, "#121212", "#000000"},
      {0xFF1976D2, true, false, none, "#F9F9F9", ""},  // light unchanged
      {0xFF1976D2, false, true, none, "#131313", "#1F1F1F"},
      {std::nullopt, true, true, none, "#121316", "#000000"},
  };
  // The first and third rows share a seed and show where pure black gets its surface: from the
  // container #1F1F1F, made 0.05 darker to #121212, not from the scheme's own surface #131313.
  for (const auto& r : rows) {
    model::ThemeProps props;
    props.primaryColor = r.primary;
    props.pureBlack = r.pureBlack;
    const auto s = rootScheme(props, r.platform, r.dark);
    EXPECT_EQ(Hex(s.surface), r.surface) << r.pureBlack << r.dark;
    if (*r.surfaceContainer) EXPECT_EQ(Hex(s.surfaceContainer), r.surfaceContainer);
  }
  // A primary colour ignores the platform; without one the platform's colour is the seed.
  model::ThemeProps withPrimary;
  withPrimary.primaryColor = 0xFF1976D2;
  // The two calls differ just in their platform colours, so equality proves that these are not
  // consulted once a primary colour is set.
  EXPECT_EQ(rootScheme(withPrimary, platform, false), rootScheme(withPrimary, none, false));
  model::ThemeProps plain;
  EXPECT_EQ(rootScheme(plain, platform, true),
            theme::SchemeFromSeed(0xFFE91E63, theme::SchemeVariant::kTonalSpot, true));
  EXPECT_EQ(rootScheme(plain, none, false),
            theme::SchemeFromSeed(kFallbackSeed, theme::SchemeVariant::kTonalSpot, false));
}

TEST(RootTheme, ModeSystemFollowsThePlatform) {
  using model::Brightness;
  using model::ThemeMode;
  EXPECT_TRUE(rootDark(ThemeMode::system, Brightness::dark));
  EXPECT_FALSE(rootDark(ThemeMode::system, Brightness::light));
  EXPECT_FALSE(rootDark(ThemeMode::system, std::nullopt));
  // The fixed modes are paired with the opposite platform brightness, so a mode that wrongly
  // followed the platform would fail.
  EXPECT_TRUE(rootDark(ThemeMode::dark, Brightness::light));
  EXPECT_FALSE(rootDark(ThemeMode::light, Brightness::dark));
}

}  // namespace
}  // namespace veyra::app::screens
