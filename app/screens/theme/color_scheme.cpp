#include "app/screens/theme/color_scheme.h"

#include <array>

namespace veyra::app::theme {

std::span<const SchemeRole> SchemeRoles() {
#define VEYRA_SCHEME_ENTRY(name) SchemeRole{#name, &ColorScheme::name},
  static constexpr std::array kRoles = {VEYRA_SCHEME_ROLES(VEYRA_SCHEME_ENTRY)};
#undef VEYRA_SCHEME_ENTRY
  return kRoles;
}

// Placeholder until the palette maths lands: greys around the seed.
ColorScheme SchemeFromSeed(Argb seed, SchemeVariant, bool dark) {
  ColorScheme s;
  for (const auto& r : SchemeRoles()) s.*r.field = dark ? 0xFF202020u : 0xFFF0F0F0u;
  s.primary = seed;
  s.onSurface = s.onSurfaceVariant = s.onBackground = dark ? 0xFFE0E0E0u : 0xFF202020u;
  return s;
}

}  // namespace veyra::app::theme
