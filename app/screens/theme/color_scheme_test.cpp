/*
 * Checks the scheme builder and the HCT solver against reference tables from scheme_golden.inc,
 * and against a few properties that need no table. Schemes are compared role by role through the
 * names in SchemeRoles(), so the tables do not depend on field order. Colours are compared as hex
 * strings, which makes a failure readable. The forward conversion is compared with a tolerance,
 * while the solver must match exactly because its result is already rounded to 8 bits.
 */
#include "app/screens/theme/color_scheme.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "app/screens/theme/hct.h"

namespace veyra::app::theme {
namespace {

// Each role expands to +1, so the sum counts the roles straight from the list macro, without
// relying on SchemeRoles().
#define VEYRA_COUNT_ROLE(name) +1
constexpr std::size_t kRoleCount = 0 VEYRA_SCHEME_ROLES(VEYRA_COUNT_ROLE);
#undef VEYRA_COUNT_ROLE
// Chromas times tones: 7 by 12, so 84 colours for each hue.
constexpr std::size_t kSolvesPerHue = 7 * 12;

// The types of the rows in the included tables; they must be declared before the include below.
// `roles` follows the order of kGoldenRoles.
struct GoldenScheme {
  Argb seed;
  SchemeVariant variant;
  bool dark;
  std::array<Argb, kRoleCount> roles;
};
struct GoldenHct {
  Argb argb;
  double hue, chroma, tone;
};
struct GoldenSolve {
  int hue;
  std::array<Argb, kSolvesPerHue> colours;
};

#include "app/screens/theme/scheme_golden.inc"

// Without these checks a table with too few entries would still compile, as std::array fills
// missing elements with zero.
static_assert(std::size(kGoldenRoles) == kRoleCount, "regenerate scheme_golden.inc");
static_assert(std::size(kGoldenSolveChromas) * std::size(kGoldenSolveTones) == kSolvesPerHue);

std::string Hex(Argb v) {
  // The text takes 10 bytes: the hash, eight digits and the terminator.
  char buf[12];
  std::snprintf(buf, sizeof buf, "#%08X", v);
  return buf;
}

// An unknown name records a failure without stopping the test, so the remaining roles are still
// compared.
Argb RoleOf(const ColorScheme& s, std::string_view name) {
  for (const auto& r : SchemeRoles()) {
    if (r.name == name) return s.*r.field;
  }
  ADD_FAILURE() << "no role " << name;
  return 0;
}

std::string Describe(Argb seed, SchemeVariant variant, bool dark) {
  return Hex(seed) + (variant == SchemeVariant::kRainbow ? " rainbow " : " tonal spot ") +
         (dark ? "dark" : "light");
}

TEST(ColorSchemeTest, GoldenTableCoversEveryRole) {
  std::set<std::string_view> golden(std::begin(kGoldenRoles), std::end(kGoldenRoles));
  std::set<std::string_view> roles;
  for (const auto& r : SchemeRoles()) roles.insert(r.name);
  EXPECT_EQ(golden, roles);
  // The sets drop duplicates, so equal sets alone would hide a name listed twice in the golden
  // table; this size check rules that out.
  EXPECT_EQ(golden.size(), kRoleCount);
}

TEST(ColorSchemeTest, EveryRoleMatchesTheReference) {
  for (const auto& g : kGoldenSchemes) {
    const ColorScheme s = SchemeFromSeed(g.seed, g.variant, g.dark);
    for (std::size_t i = 0; i < kRoleCount; ++i) {
      EXPECT_EQ(Hex(RoleOf(s, kGoldenRoles[i])), Hex(g.roles[i]))
          << Describe(g.seed, g.variant, g.dark) << " " << kGoldenRoles[i];
    }
  }
}

// Pins readable values for one seed, so a change in the colours shows up here without consulting
// the golden table.
TEST(ColorSchemeTest, DefaultSeedRoles) {
  struct Case {
    SchemeVariant variant;
    bool dark;
    std::string_view role;
    Argb expected;
  };
  constexpr auto kTs = SchemeVariant::kTonalSpot;
  constexpr auto kRb = SchemeVariant::kRainbow;
  const Case cases[] = {
      {kTs, false, "primary", 0xFF3C6090},
      {kTs, false, "onPrimary", 0xFFFFFFFF},
      {kTs, false, "surface", 0xFFF9F9FF},
      {kTs, false, "surfaceContainer", 0xFFEDEDF4},
      {kTs, false, "surfaceContainerHigh", 0xFFE7E8EE},
      {kTs, false, "secondaryContainer", 0xFFD8E3F8},
      {kTs, false, "inverseSurface", 0xFF2E3035},
      {kTs, false, "onSurfaceVariant", 0xFF43474E},
      {kTs, true, "primary", 0xFFA6C8FF},
      {kTs, true, "onPrimary", 0xFF01315E},
      {kTs, true, "surface", 0xFF111318},
      {kTs, true, "surfaceContainer", 0xFF1D2024},
      {kTs, true, "surfaceContainerHigh", 0xFF282A2F},
      {kTs, true, "secondaryContainer", 0xFF3D4758},
      {kRb, false, "primary", 0xFF1F5FA6},
      {kRb, false, "surface", 0xFFF9F9F9},
      {kRb, false, "surfaceContainer", 0xFFEEEEEE},
      {kRb, true, "primary", 0xFFA5C8FF},
      {kRb, true, "surface", 0xFF131313},
      {kRb, true, "surfaceContainer", 0xFF1F1F1F},
      {kRb, true, "surfaceContainerHigh", 0xFF2A2A2A},
  };
  for (const auto& c : cases) {
    const ColorScheme s = SchemeFromSeed(0xFF1976D2, c.variant, c.dark);
    EXPECT_EQ(Hex(RoleOf(s, c.role)), Hex(c.expected))
        << Describe(0xFF1976D2, c.variant, c.dark) << " " << c.role;
  }
}

// The seed's colour is read from its low 24 bits only, and each result is opaque whatever alpha
// came in.
TEST(ColorSchemeTest, AlphaOfTheSeedIsIgnored) {
  for (const bool dark : {false, true}) {
    EXPECT_EQ(SchemeFromSeed(0x801976D2, SchemeVariant::kTonalSpot, dark),
              SchemeFromSeed(0xFF1976D2, SchemeVariant::kTonalSpot, dark));
  }
}

// The maths libraries may round pow and atan2 differently in the last bit.
TEST(HctTest, SeedsMatchTheReference) {
  constexpr double kTolerance = 1e-9;
  for (const auto& g : kGoldenHcts) {
    const Hct h = Hct::FromArgb(g.argb);
    EXPECT_NEAR(h.hue, g.hue, kTolerance) << Hex(g.argb);
    EXPECT_NEAR(h.chroma, g.chroma, kTolerance) << Hex(g.argb);
    EXPECT_NEAR(h.tone, g.tone, kTolerance) << Hex(g.argb);
  }
}

TEST(HctTest, SolverMatchesTheReference) {
  for (const auto& g : kGoldenSolves) {
    // Runs on across both loops, so the golden colours are stored with all tones of one chroma
    // together.
    std::size_t i = 0;
    for (const double chroma : kGoldenSolveChromas) {
      for (const double tone : kGoldenSolveTones) {
        EXPECT_EQ(Hex(SolveHct(g.hue, chroma, tone)), Hex(g.colours[i++]))
            << "hue " << g.hue << " chroma " << chroma << " tone " << tone;
      }
    }
  }
}

// Every colour of the gamut is its own solution.
TEST(HctTest, GamutColoursRoundTrip) {
  // Steps of 15 hit both 0 and 255, giving 18 values per channel and 5832 colours, with the
  // corners of the cube and the greys among them.
  for (Argb r = 0; r < 256; r += 15) {
    for (Argb g = 0; g < 256; g += 15) {
      for (Argb b = 0; b < 256; b += 15) {
        const Argb argb = 0xFF000000u | r << 16 | g << 8 | b;
        const Hct h = Hct::FromArgb(argb);
        // Stops at the first mismatch, since a broken solver would otherwise report thousands.
        ASSERT_EQ(Hex(SolveHct(h.hue, h.chroma, h.tone)), Hex(argb));
      }
    }
  }
}

}  // namespace
}  // namespace veyra::app::theme
