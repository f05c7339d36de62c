/*
 * Turns a seed colour into the ARGB value of every scheme role. A compile-time table gives each
 * role a palette, a light and a dark tone and, where it has one, the background or container pair
 * its contrast depends on. SchemeBuilder derives the palettes from the seed's hue, resolves each
 * role's tone by first resolving the tone of its background, and has the palette solve that tone
 * to a colour. The role table, the member pointers and the tone cache share one index, the role's
 * position in VEYRA_SCHEME_ROLES.
 */
#include "app/screens/theme/color_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/screens/theme/hct.h"

// Schemes of the 2021 colour rules at contrast 0: each role takes a tone from its tonal palette,
// moved where needed to keep its contrast ratio against its background role, and the roles of a
// container pair keep 10 tones apart.

namespace veyra::app::theme {
namespace {

#define VEYRA_SCHEME_MEMBER(name) &ColorScheme::name,
// Member pointers in field order; the array size is deduced, so a role added to the list macro
// also grows kRoleCount and the arrays built on it.
constexpr std::array kRoleFields = {VEYRA_SCHEME_ROLES(VEYRA_SCHEME_MEMBER)};
#undef VEYRA_SCHEME_MEMBER
constexpr int kRoleCount = static_cast<int>(kRoleFields.size());

// Evaluated at compile time while the rule table is built: writing a rule at index -1 would fail
// the build there.
constexpr int RoleIndex(Argb ColorScheme::*field) {
  for (int i = 0; i < kRoleCount; ++i) {
    if (kRoleFields[i] == field) return i;
  }
  return -1;
}

// The order must match the initializer of SchemeBuilder::palettes_. kCount is both the number of
// palettes and the mark of a role that has no rule yet.
enum class PaletteId : std::uint8_t {
  kPrimary,
  kSecondary,
  kTertiary,
  kNeutral,
  kNeutralVariant,
  kError,
  kCount
};

constexpr int kNoRole = -1;
// The background of most coloured roles: surfaceDim in light schemes, surfaceBright in dark.
constexpr int kHighestSurface = -2;
constexpr double kPairDelta = 10.0;

// Rules refer to other roles by index, with negative values as markers. A role that sets only its
// palette, as shadow and scrim do, has tone 0 in both modes and no background, so it comes out
// black.
struct RoleRule {
  PaletteId palette = PaletteId::kCount;
  double lightTone = 0;
  double darkTone = 0;
  bool isBackground = false;
  int background = kNoRole;
  // The contrast ratio to keep against the background: the normal value of the role's curve,
  // which is what contrast 0 takes.
  double contrast = 0;
  // The container pair the role belongs to: the container is the nearer role, the other the
  // farther one.
  int pairNearer = kNoRole;
  int pairFarther = kNoRole;
};

constexpr std::array<RoleRule, kRoleCount> MakeRoleRules() {
  std::array<RoleRule, kRoleCount> rules{};
  constexpr PaletteId kP = PaletteId::kPrimary, kS = PaletteId::kSecondary,
                      kT = PaletteId::kTertiary, kN = PaletteId::kNeutral,
                      kNv = PaletteId::kNeutralVariant, kE = PaletteId::kError;
  const auto set = [&](Argb ColorScheme::*role, RoleRule rule) { rules[RoleIndex(role)] = rule; };
  const auto surface = [&](Argb ColorScheme::*role, PaletteId p, double light, double dark) {
    set(role, {.palette = p, .lightTone = light, .darkTone = dark, .isBackground = true});
  };
  const auto on = [&](Argb ColorScheme::*role, PaletteId p, double light, double dark,
                      int background, double contrast) {
    set(role, {.palette = p,
               .lightTone = light,
               .darkTone = dark,
               .background = background,
               .contrast = contrast});
  };
  // Fills the four roles of one accent colour. The main and container roles carry the same pair
  // indices, so resolving either one runs the same computation; the two "on" roles are plain
  // foregrounds of them.
  const auto accent = [&](Argb ColorScheme::*main, Argb ColorScheme::*onMain,
                          Argb ColorScheme::*container, Argb ColorScheme::*onContainer,
                          PaletteId p) {
    const RoleRule pair = {.palette = p,
                           .isBackground = true,
                           .background = kHighestSurface,
                           .pairNearer = RoleIndex(container),
                           .pairFarther = RoleIndex(main)};
    RoleRule m = pair;
    m.lightTone = 40;
    m.darkTone = 80;
    m.contrast = 4.5;
    set(main, m);
    RoleRule c = pair;
    c.lightTone = 90;
    c.darkTone = 30;
    // A ratio is never below 1, so the background alone never moves the container; only the pair
    // gap and the mid-tone rule can.
    c.contrast = 1;
    set(container, c);
    // In light schemes tone 100 on tone 40 reaches only about 105 / 16.25 = 6.46, short of 7.
    // ForegroundTone then finds no lighter or darker tone that fits and settles on 100 again.
    on(onMain, p, 100, 20, RoleIndex(main), 7);
    on(onContainer, p, 30, 90, RoleIndex(container), 4.5);
  };
  using S = ColorScheme;
  accent(&S::primary, &S::onPrimary, &S::primaryContainer, &S::onPrimaryContainer, kP);
  accent(&S::secondary, &S::onSecondary, &S::secondaryContainer, &S::onSecondaryContainer, kS);
  accent(&S::tertiary, &S::onTertiary, &S::tertiaryContainer, &S::onTertiaryContainer, kT);
  accent(&S::error, &S::onError, &S::errorContainer, &S::onErrorContainer, kE);
  on(&S::inversePrimary, kP, 80, 40, RoleIndex(&S::inverseSurface), 4.5);
  surface(&S::background, kN, 98, 6);
  on(&S::onBackground, kN, 10, 90, RoleIndex(&S::background), 3);
  surface(&S::surface, kN, 98, 6);
  on(&S::onSurface, kN, 10, 90, kHighestSurface, 7);
  surface(&S::surfaceVariant, kNv, 90, 30);
  on(&S::onSurfaceVariant, kNv, 30, 80, kHighestSurface, 4.5);
  surface(&S::surfaceDim, kN, 87, 6);
  surface(&S::surfaceBright, kN, 98, 24);
  surface(&S::surfaceContainerLowest, kN, 100, 4);
  surface(&S::surfaceContainerLow, kN, 96, 10);
  surface(&S::surfaceContainer, kN, 94, 12);
  surface(&S::surfaceContainerHigh, kN, 92, 17);
  surface(&S::surfaceContainerHighest, kN, 90, 22);
  surface(&S::inverseSurface, kN, 20, 90);
  on(&S::inverseOnSurface, kN, 95, 20, RoleIndex(&S::inverseSurface), 7);
  on(&S::outline, kNv, 50, 60, kHighestSurface, 3);
  on(&S::outlineVariant, kNv, 80, 30, kHighestSurface, 1);
  set(&S::shadow, {.palette = kN});
  set(&S::scrim, {.palette = kN});
  // Same palette and tones as the primary role, but with no background, so no contrast rule moves
  // it.
  surface(&S::surfaceTint, kP, 40, 80);
  return rules;
}

constexpr std::array<RoleRule, kRoleCount> kRoleRules = MakeRoleRules();

constexpr bool EveryRoleHasARule() {
  return std::ranges::all_of(kRoleRules,
                             [](const RoleRule& s) { return s.palette != PaletteId::kCount; });
}
// Stops the build when a role is added to the list macro without a rule; its palette kCount would
// index past the end of palettes_.
static_assert(EveryRoleHasARule());

// Contrast of tones as the ratio of their relative luminances plus 5.

double RatioOfYs(double y1, double y2) {
  // The order of the arguments does not matter, and equal values give a ratio of 1.
  const double lighter = y1 > y2 ? y1 : y2;
  const double darker = lighter == y2 ? y1 : y2;
  return (lighter + 5.0) / (darker + 5.0);
}

// Clamping bounds the result: black against white gives 105 / 5 = 21, the largest ratio possible.
double RatioOfTones(double toneA, double toneB) {
  toneA = std::clamp(toneA, 0.0, 100.0);
  toneB = std::clamp(toneB, 0.0, 100.0);
  return RatioOfYs(YFromLstar(toneA), YFromLstar(toneB));
}

// The tone lighter than `tone` by `ratio`, or -1 when there is none.
double Lighter(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double darkY = YFromLstar(tone);
  // Solves (lightY + 5) / (darkY + 5) = ratio. For tone 40 and ratio 4.5, darkY is 11.25, so
  // lightY is about 68.1, which is tone 86.1, and the result is 86.5 with the margin below.
  const double lightY = ratio * (darkY + 5.0) - 5.0;
  const double realContrast = RatioOfYs(lightY, darkY);
  const double delta = std::abs(realContrast - ratio);
  if (realContrast < ratio && delta > 0.04) return -1;
  // The 0.4 steps a little past the exact solution, so the ratio has some room when the colour is
  // later rounded to 8 bits per channel.
  const double result = LstarFromY(lightY) + 0.4;
  if (result < 0 || result > 100) return -1;
  return result;
}

// The mirror of Lighter: the tone darker by `ratio`, or -1 when there is none. Tone 90 with ratio
// 4.5 gives a darkY of about 13.1, tone 42.9, less the margin 42.5. A ratio out of reach makes
// darkY negative, and the tone check at the end rejects it.
double Darker(double tone, double ratio) {
  if (tone < 0.0 || tone > 100.0) return -1.0;
  const double lightY = YFromLstar(tone);
  const double darkY = ((lightY + 5.0) / ratio) - 5.0;
  const double realContrast = RatioOfYs(lightY, darkY);
  const double delta = std::abs(realContrast - ratio);
  if (realContrast < ratio && delta > 0.04) return -1;
  const double result = LstarFromY(darkY) - 0.4;
  if (result < 0 || result > 100) return -1;
  return result;
}

// Rounds first, so 59.5 already counts as 60 and takes a dark foreground.
bool TonePrefersLightForeground(double tone) { return std::round(tone) < 60.0; }

// The tone of a foreground with `ratio` contrast to a background of tone `bgTone`.
double ForegroundTone(double bgTone, double ratio) {
  const double lighterSafe = Lighter(bgTone, ratio);
  const double darkerSafe = Darker(bgTone, ratio);
  // Where the ratio is out of reach, white or black stands in as the best that side can do; the
  // ratios are then measured again to compare the sides.
  const double lighterTone = lighterSafe < 0.0 ? 100.0 : lighterSafe;
  const double darkerTone = darkerSafe < 0.0 ? 0.0 : darkerSafe;
  const double lighterRatio = RatioOfTones(lighterTone, bgTone);
  const double darkerRatio = RatioOfTones(darkerTone, bgTone);
  if (TonePrefersLightForeground(bgTone)) {
    // When both sides miss the ratio by nearly the same amount, the preferred light side wins
    // instead of a tiny numeric lead deciding.
    const bool negligibleDifference =
        std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
    return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligibleDifference
               ? lighterTone
               : darkerTone;
  }
  return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darkerTone : lighterTone;
}

// One hue and chroma at any tone. The solver may return less chroma than asked where the sRGB
// gamut is too narrow.
struct TonalPalette {
  double hue = 0;
  double chroma = 0;

  Argb Tone(double tone) const {
    // Tone 99 of a yellow is the mean of tones 98 and 100: solved directly it turns greenish.
    if (tone == 99 && hue >= 105 && hue < 125) {
      const Argb a = Tone(98);
      const Argb b = Tone(100);
      const auto mean = [&](int shift) {
        // The added 1 rounds halves up. A channel sum is at most 511 before halving, so the mean
        // fits in 8 bits and cannot spill into the next channel.
        return ((((a >> shift) & 255) + ((b >> shift) & 255) + 1) / 2) << shift;
      };
      return 0xFF000000u | mean(16) | mean(8) | mean(0);
    }
    return SolveHct(hue, chroma, tone);
  }
};

// Builds one scheme for one seed, variant and mode. Tones are resolved on demand and cached, so
// the order in which Build visits the roles does not matter.
class SchemeBuilder {
 public:
  SchemeBuilder(Argb seed, SchemeVariant variant, bool dark) : dark_(dark) {
    // Only the hue of the seed is used. Chroma comes from the variant, so a pale and a vivid seed
    // of equal hue give the same scheme.
    const double hue = Cam16::FromArgb(seed).hue;
    const bool rainbow = variant == SchemeVariant::kRainbow;
    // Indexed by PaletteId. The third palette turns the hue by 60 degrees with wrap-around, so 330
    // becomes 30. The error palette is fixed, and the rainbow variant has pure grey neutrals.
    palettes_ = {{
        {hue, rainbow ? 48.0 : 36.0},
        {hue, 16.0},
        {SanitizeDegrees(hue + 60.0), 24.0},
        {hue, rainbow ? 0.0 : 6.0},
        {hue, rainbow ? 0.0 : 8.0},
        {25.0, 84.0},
    }};
    // Real tones lie in 0..100, so -1 cannot be mistaken for a resolved one.
    tones_.fill(kUnknown);
  }

  ColorScheme Build() {
    ColorScheme scheme;
    for (int role = 0; role < kRoleCount; ++role) {
      const TonalPalette& palette = palettes_[static_cast<int>(kRoleRules[role].palette)];
      scheme.*kRoleFields[role] = palette.Tone(Tone(role));
    }
    return scheme;
  }

 private:
  static constexpr double kUnknown = -1;

  double InitialTone(int role) const {
    return dark_ ? kRoleRules[role].darkTone : kRoleRules[role].lightTone;
  }

  // Replaces the kHighestSurface marker by the surface of the current mode; real indices and
  // kNoRole pass through unchanged.
  int Background(const RoleRule& rule) const {
    if (rule.background != kHighestSurface) return rule.background;
    static constexpr int kDim = RoleIndex(&ColorScheme::surfaceDim);
    static constexpr int kBright = RoleIndex(&ColorScheme::surfaceBright);
    return dark_ ? kBright : kDim;
  }

  // Recurses through ResolveTone to the background's tone. This ends because each chain in the
  // table leads to a surface without a background; a cycle between rules would recurse without
  // end.
  double Tone(int role) {
    if (tones_[role] == kUnknown) tones_[role] = ResolveTone(role);
    return tones_[role];
  }

  double ResolveTone(int role) {
    const RoleRule& rule = kRoleRules[role];
    const int background = Background(rule);
    if (rule.pairNearer != kNoRole) return PairTone(role, rule, background);
    double answer = InitialTone(role);
    if (background == kNoRole) return answer;
    // The table's tone stays if it already meets the ratio; otherwise the background decides the
    // tone and the table's value is dropped.
    const double bgTone = Tone(background);
    if (RatioOfTones(bgTone, answer) < rule.contrast) {
      answer = ForegroundTone(bgTone, rule.contrast);
    }
    if (rule.isBackground && 50 <= answer && answer < 60) {
      answer = RatioOfTones(49, bgTone) >= rule.contrast ? 49 : 60;
    }
    return answer;
  }

  // Both roles of a container pair keep their contrast to the background, stay kPairDelta tones
  // apart (the farther one moves away from the background), and avoid the mid tones 50..59.
  double PairTone(int role, const RoleRule& rule, int background) {
    const int nearer = rule.pairNearer;
    const int farther = rule.pairFarther;
    // The farther role is the lighter one in dark schemes and the darker one in light schemes;
    // multiplying by this sign lets one comparison serve both.
    const double expansionDir = dark_ ? 1 : -1;
    double nTone = InitialTone(nearer);
    double fTone = InitialTone(farther);
    const double bgTone = Tone(background);
    const double nContrast = kRoleRules[nearer].contrast;
    const double fContrast = kRoleRules[farther].contrast;
    if (RatioOfTones(bgTone, nTone) < nContrast) nTone = ForegroundTone(bgTone, nContrast);
    if (RatioOfTones(bgTone, fTone) < fContrast) fTone = ForegroundTone(bgTone, fContrast);
    // The farther role gives way first, and the nearer one moves only if the clamp cuts the gap
    // short. In a light scheme with the nearer at 5, the farther is clamped to 0, so the nearer
    // moves to 10.
    if ((fTone - nTone) * expansionDir < kPairDelta) {
      fTone = std::clamp(nTone + kPairDelta * expansionDir, 0.0, 100.0);
      if ((fTone - nTone) * expansionDir < kPairDelta) {
        nTone = std::clamp(fTone - kPairDelta * expansionDir, 0.0, 100.0);
      }
    }
    // The nearer role leaves the band in the direction of the farther one, which is pushed on to
    // keep the gap. In a dark scheme, 55 and 66 become 60 and 70.
    if (50 <= nTone && nTone < 60) {
      if (expansionDir > 0) {
        nTone = 60;
        fTone = std::max(fTone, nTone + kPairDelta * expansionDir);
      } else {
        nTone = 49;
        fTone = std::min(fTone, nTone + kPairDelta * expansionDir);
      }
    } else if (50 <= fTone && fTone < 60) {
      fTone = expansionDir > 0 ? 60 : 49;
    }
    // Only the asked role is cached by the caller. The other is computed again on its own turn
    // from the same inputs, so the two always agree.
    return role == nearer ? nTone : fTone;
  }

  bool dark_;
  std::array<TonalPalette, static_cast<int>(PaletteId::kCount)> palettes_;
  std::array<double, kRoleCount> tones_;
};

}  // namespace

// The array has static storage, so the span and the names in it stay valid for the whole run. The
// names are the field names, turned into strings by the macro.
std::span<const SchemeRole> SchemeRoles() {
#define VEYRA_SCHEME_ENTRY(name) SchemeRole{#name, &ColorScheme::name},
  static constexpr std::array kRoles = {VEYRA_SCHEME_ROLES(VEYRA_SCHEME_ENTRY)};
#undef VEYRA_SCHEME_ENTRY
  return kRoles;
}

ColorScheme SchemeFromSeed(Argb seed, SchemeVariant variant, bool dark) {
  return SchemeBuilder(seed, variant, dark).Build();
}

}  // namespace veyra::app::theme
