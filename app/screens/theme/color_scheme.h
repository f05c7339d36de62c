// Colour schemes derived from one seed colour: the tonal palettes of the seed's hue and chroma
// and the scheme roles picked from them, for the variants the App offers, in light and dark.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace veyra::app::theme {

// 0xAARRGGBB.
using Argb = std::uint32_t;

enum class SchemeVariant { kTonalSpot, kRainbow };

// Every role of a scheme, ARGB. The list macro keeps the field order and the role names (the
// names QML reads) in one place.
#define VEYRA_SCHEME_ROLES(X)                                                                   \
  X(primary) X(onPrimary) X(primaryContainer) X(onPrimaryContainer) X(inversePrimary)          \
  X(secondary) X(onSecondary) X(secondaryContainer) X(onSecondaryContainer)                    \
  X(tertiary) X(onTertiary) X(tertiaryContainer) X(onTertiaryContainer)                        \
  X(error) X(onError) X(errorContainer) X(onErrorContainer)                                    \
  X(background) X(onBackground) X(surface) X(onSurface) X(surfaceVariant) X(onSurfaceVariant) \
  X(surfaceDim) X(surfaceBright) X(surfaceContainerLowest) X(surfaceContainerLow)              \
  X(surfaceContainer) X(surfaceContainerHigh) X(surfaceContainerHighest)                       \
  X(inverseSurface) X(inverseOnSurface) X(outline) X(outlineVariant) X(shadow) X(scrim)        \
  X(surfaceTint)

struct ColorScheme {
#define VEYRA_SCHEME_FIELD(name) Argb name = 0;
  VEYRA_SCHEME_ROLES(VEYRA_SCHEME_FIELD)
#undef VEYRA_SCHEME_FIELD
  bool operator==(const ColorScheme&) const = default;
};

struct SchemeRole {
  std::string_view name;
  Argb ColorScheme::*field;
};

// The roles in declaration order.
std::span<const SchemeRole> SchemeRoles();

// The scheme of `seed` for `variant` at contrast 0.
ColorScheme SchemeFromSeed(Argb seed, SchemeVariant variant, bool dark);

}  // namespace veyra::app::theme
