/*
 * Converts between sRGB colours and hue, chroma and tone. Going forward, the channels are
 * linearized and run through the CAM16 model for hue and chroma, while tone is L* taken from
 * luminance alone. Going back, SolveHct treats near-greys directly, then searches for the exact
 * colour, and falls back to the edge of the gamut when that colour cannot be shown. Linear
 * channels and luminance run from 0 to 100; the public functions take hue in degrees, the solver's
 * helpers in radians. The forward conversion and the exact search share one set of viewing
 * conditions, built on first use.
 */
#include "app/screens/theme/hct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

// The expressions keep the operand order of the reference colour maths: the schemes must agree
// with it to the last bit before rounding, and reordering a sum changes that.

namespace veyra::app::theme {
namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double kPi = std::numbers::pi;

// The middle row yields luminance. Cam16::FromArgb spells out the same coefficients, and
// kYFromLinrgb repeats that row, so they must change together.
constexpr Mat3 kSrgbToXyz = {{
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
}};
constexpr Vec3 kWhitePointD65 = {95.047, 100.0, 108.883};

// Takes linear RGB to cone responses already multiplied by the adaptation factors rgbD and by fl /
// 100. The default viewing conditions are thus baked in: changing them means recomputing this
// matrix and its inverse below.
constexpr Mat3 kScaledDiscountFromLinrgb = {{
    {0.001200833568784504, 0.002389694492170889, 0.0002795742885861124},
    {0.0005891086651375999, 0.0029785502573438758, 0.0003270666104008398},
    {0.00010146692491640572, 0.0005364214359186694, 0.0032979401770712076},
}};
constexpr Mat3 kLinrgbFromScaledDiscount = {{
    {1373.2198709594231, -1100.4251190754821, -7.278681089101213},
    {-271.815969077903, 559.6580465940733, -32.46047482791194},
    {1.9622899599665666, -57.173814538844006, 308.7233197812385},
}};
constexpr Vec3 kYFromLinrgb = {0.2126, 0.7152, 0.0722};

// The linear RGB values (0..100) half way between two 8-bit sRGB steps.
constexpr std::array<double, 255> kCriticalPlanes = {
#include "app/screens/theme/critical_planes.inc"
};

double Signum(double x) { return x < 0 ? -1.0 : x == 0 ? 0.0 : 1.0; }

double Lerp(double start, double stop, double amount) {
  return (1.0 - amount) * start + amount * stop;
}

// Each result component is the dot product of the vector with one row of the matrix, so the
// argument acts as a column vector in spite of its name.
Vec3 MatrixMultiply(const Vec3& row, const Mat3& m) {
  return {row[0] * m[0][0] + row[1] * m[0][1] + row[2] * m[0][2],
          row[0] * m[1][0] + row[1] * m[1][1] + row[2] * m[1][2],
          row[0] * m[2][0] + row[1] * m[2][1] + row[2] * m[2][2]};
}

// The two branches meet at e: the cube root of 216/24389 is 6/29, and kappa * e is 8, so the
// linear branch gives 24/116, the same number.
double LabF(double t) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  if (t > e) return std::pow(t, 1.0 / 3.0);
  return (kappa * t + 16) / 116;
}

double LabInvF(double ft) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  // The cube is compared with e, not ft itself, so this switches branches at the same point as
  // LabF and the two stay inverses.
  if (ft3 > e) return ft3;
  return (116 * ft - 16) / kappa;
}

// An 8-bit sRGB component to linear 0..100.
double Linearized(int component) {
  const double normalized = component / 255.0;
  // Components 0 to 10 take the linear part: 10/255 is 0.0392, while 11/255 is 0.0431.
  if (normalized <= 0.040449936) return normalized / 12.92 * 100.0;
  return std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}

// Linear 0..100 to sRGB 0..255, unrounded.
double TrueDelinearized(double component) {
  // Unrounded because the bisection needs to know where a value lies between two 8-bit steps.
  const double normalized = component / 100.0;
  double delinearized = 0.0;
  if (normalized <= 0.0031308) {
    delinearized = normalized * 12.92;
  } else {
    delinearized = 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  }
  return delinearized * 255.0;
}

int Delinearized(double component) {
  // std::round differs from round-half-up only on negative halves, which the clamp removes.
  return std::clamp(static_cast<int>(std::round(TrueDelinearized(component))), 0, 255);
}

// Alpha is always 0xFF, so a real colour is never 0. FindResultByJ relies on this to return 0 for
// "no solution".
Argb ArgbFromRgb(int r, int g, int b) {
  return 0xFF000000u | static_cast<Argb>(r & 255) << 16 | static_cast<Argb>(g & 255) << 8 |
         static_cast<Argb>(b & 255);
}

Argb ArgbFromLinrgb(const Vec3& linrgb) {
  return ArgbFromRgb(Delinearized(linrgb[0]), Delinearized(linrgb[1]), Delinearized(linrgb[2]));
}

// Grey of the given tone. Tones outside 0..100 end up black or white through the clamp in
// Delinearized.
Argb ArgbFromLstar(double lstar) {
  const int component = Delinearized(YFromLstar(lstar));
  return ArgbFromRgb(component, component, component);
}

// Constants of the CAM16 model that depend on the surroundings and not on the colour. `aw` is the
// achromatic response of the white point, to which a colour's response is compared.
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
  Vec3 rgbD;
};

ViewingConditions MakeDefaultViewingConditions() {
  const Vec3& xyz = kWhitePointD65;
  // Luminance of tone 50 is about 18.42, which makes this about 11.73.
  const double adaptingLuminance = (200.0 / kPi) * YFromLstar(50.0) / 100.0;
  const double backgroundLstar = 50.0;
  const double surround = 2.0;
  const double rW = xyz[0] * 0.401288 + xyz[1] * 0.650173 + xyz[2] * -0.051461;
  const double gW = xyz[0] * -0.250268 + xyz[1] * 1.204414 + xyz[2] * 0.045854;
  const double bW = xyz[0] * -0.002079 + xyz[1] * 0.048952 + xyz[2] * 0.953127;
  const double f = 0.8 + surround / 10.0;
  // With a surround of 2, f is 1.0, so the first branch is taken and c becomes 0.69.
  const double c =
      f >= 0.9 ? Lerp(0.59, 0.69, (f - 0.9) * 10.0) : Lerp(0.525, 0.59, (f - 0.8) * 10.0);
  double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
  d = d > 1.0 ? 1.0 : d < 0.0 ? 0.0 : d;
  // Mixes full adaptation to the white point with none: d = 1 would scale each white response to
  // exactly 100, d = 0 would leave the channels as they are. Here d is about 0.845.
  const Vec3 rgbD = {d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d,
                     d * (100.0 / bW) + 1.0 - d};
  const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
  const double k4 = k * k * k * k;
  const double k4F = 1.0 - k4;
  const double fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
  const double n = YFromLstar(backgroundLstar) / kWhitePointD65[1];
  const double z = 1.48 + std::sqrt(n);
  const double nbb = 0.725 / std::pow(n, 0.2);
  const Vec3 rgbAFactors = {std::pow((fl * rgbD[0] * rW) / 100.0, 0.42),
                            std::pow((fl * rgbD[1] * gW) / 100.0, 0.42),
                            std::pow((fl * rgbD[2] * bW) / 100.0, 0.42)};
  const Vec3 rgbA = {(400.0 * rgbAFactors[0]) / (rgbAFactors[0] + 27.13),
                     (400.0 * rgbAFactors[1]) / (rgbAFactors[1] + 27.13),
                     (400.0 * rgbAFactors[2]) / (rgbAFactors[2] + 27.13)};
  // Must use the same weights as p2 in Cam16::FromArgb, so that white comes out with j = 100.
  const double aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * nbb;
  return {.n = n,
          .aw = aw,
          .nbb = nbb,
          .ncb = nbb,
          .c = c,
          .nc = f,
          .fl = fl,
          .fLRoot = std::pow(fl, 0.25),
          .z = z,
          .rgbD = rgbD};
}

const ViewingConditions& DefaultViewingConditions() {
  // Built at the first call, which is thread-safe, and independent of the initialization order of
  // other static objects.
  static const ViewingConditions vc = MakeDefaultViewingConditions();
  return vc;
}

// The HCT solver: first Newton's method on J for the exact colour, and when that leaves the
// gamut, a bisection along the hue's edge of the RGB cube at the tone's luminance.

double SanitizeRadians(double angle) { return std::fmod(angle + kPi * 8, kPi * 2); }

// Has no fl factor, unlike the same step in Cam16::FromArgb, because kScaledDiscountFromLinrgb has
// already applied it.
double ChromaticAdaptation(double component) {
  const double af = std::pow(std::abs(component), 0.42);
  return Signum(component) * 400.0 * af / (af + 27.13);
}

// The hue in radians as atan2 gives it, from -pi to pi. It is not brought to 0..2 pi, since
// callers compare hues only through AreInCyclicOrder.
double HueOf(const Vec3& linrgb) {
  const Vec3 scaledDiscount = MatrixMultiply(linrgb, kScaledDiscountFromLinrgb);
  const double rA = ChromaticAdaptation(scaledDiscount[0]);
  const double gA = ChromaticAdaptation(scaledDiscount[1]);
  const double bA = ChromaticAdaptation(scaledDiscount[2]);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  return std::atan2(b, a);
}

// True when turning upwards from a meets b before c, also across the wrap: for a = 6, b = 0.1 and
// c = 1 the distances are 0.38 and 1.28. When a equals c it is always false.
bool AreInCyclicOrder(double a, double b, double c) {
  return SanitizeRadians(b - a) < SanitizeRadians(c - a);
}

// The point on the line from source to target whose given axis has the value `coordinate`. The two
// must differ on that axis, or this divides by zero; BisectToLimit skips axes where they are
// equal.
Vec3 SetCoordinate(const Vec3& source, double coordinate, const Vec3& target, int axis) {
  const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
  return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
          source[2] + (target[2] - source[2]) * t};
}

bool IsBounded(double x) { return 0.0 <= x && x <= 100.0; }

// The n-th of the 12 edges of the RGB cube cut by the plane of luminance y, or {-1, -1, -1}
// when the plane misses that edge.
Vec3 NthVertex(double y, int n) {
  const double kR = kYFromLinrgb[0];
  const double kG = kYFromLinrgb[1];
  const double kB = kYFromLinrgb[2];
  // Edges 0..3 run along red, 4..7 along green and 8..11 along blue; coordA and coordB pick the
  // corner of the other two channels. For y = 50, edge 0 would need red = 235 and is missed, while
  // edge 4 is cut at green = 69.9.
  const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
  const double coordB = n % 2 == 0 ? 0.0 : 100.0;
  constexpr Vec3 kNone = {-1.0, -1.0, -1.0};
  if (n < 4) {
    const double g = coordA;
    const double b = coordB;
    const double r = (y - g * kG - b * kB) / kR;
    return IsBounded(r) ? Vec3{r, g, b} : kNone;
  }
  if (n < 8) {
    const double b = coordA;
    const double r = coordB;
    const double g = (y - r * kR - b * kB) / kG;
    return IsBounded(g) ? Vec3{r, g, b} : kNone;
  }
  const double r = coordA;
  const double g = coordB;
  const double b = (y - r * kR - g * kG) / kB;
  return IsBounded(b) ? Vec3{r, g, b} : kNone;
}

// Finds two corners of the polygon that the luminance plane cuts from the RGB cube, with the
// target hue between them. Each further corner that lies between the current ends replaces one of
// them. SolveHct handles the extreme tones first, so the plane does cut the cube.
std::array<Vec3, 2> BisectToSegment(double y, double targetHue) {
  Vec3 left = {-1.0, -1.0, -1.0};
  Vec3 right = left;
  double leftHue = 0.0;
  double rightHue = 0.0;
  bool initialized = false;
  bool uncut = true;
  for (int n = 0; n < 12; n++) {
    const Vec3 mid = NthVertex(y, n);
    // Testing red is enough: a missed edge has -1 in each channel, and a found corner has no
    // negative one.
    if (mid[0] < 0) continue;
    const double midHue = HueOf(mid);
    if (!initialized) {
      left = mid;
      right = mid;
      leftHue = midHue;
      rightHue = midHue;
      initialized = true;
      continue;
    }
    // After the first corner both ends have the same hue, for which the order test is always
    // false. The flag lets the second corner in.
    if (uncut || AreInCyclicOrder(leftHue, midHue, rightHue)) {
      uncut = false;
      if (AreInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rightHue = midHue;
      } else {
        left = mid;
        leftHue = midHue;
      }
    }
  }
  return {left, right};
}

// Narrows the segment one channel at a time until both ends lie between neighbouring 8-bit steps,
// then takes the middle. Points on the segment keep luminance y, so only the hue has to be
// compared.
Vec3 BisectToLimit(double y, double targetHue) {
  auto [left, right] = BisectToSegment(y, targetHue);
  double leftHue = HueOf(left);
  for (int axis = 0; axis < 3; axis++) {
    if (left[axis] == right[axis]) continue;
    double lPlane = -1;
    double rPlane = 255;
    // The rounding direction follows the direction of the segment, so that the planes enclose both
    // ends. Plane i lies half a step above i, hence the 0.5: values of 10.2 and 13.4 give planes 9
    // and 13.
    if (left[axis] < right[axis]) {
      lPlane = std::floor(TrueDelinearized(left[axis]) - 0.5);
      rPlane = std::ceil(TrueDelinearized(right[axis]) - 0.5);
    } else {
      lPlane = std::ceil(TrueDelinearized(left[axis]) - 0.5);
      rPlane = std::floor(TrueDelinearized(right[axis]) - 0.5);
    }
    // The widest range, from -1 to 255, is 256 planes, and eight halvings bring that down to 1.
    for (int i = 0; i < 8; i++) {
      if (std::abs(rPlane - lPlane) <= 1) break;
      const double mPlane = std::floor((lPlane + rPlane) / 2.0);
      // The planes are more than 1 apart here, so the middle one lies strictly between them and
      // stays within 0..254, even when the ends are -1 and 255.
      const double midPlaneCoordinate = kCriticalPlanes[static_cast<std::size_t>(mPlane)];
      const Vec3 mid = SetCoordinate(left, midPlaneCoordinate, right, axis);
      const double midHue = HueOf(mid);
      if (AreInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rPlane = mPlane;
      } else {
        left = mid;
        leftHue = midHue;
        lPlane = mPlane;
      }
    }
  }
  return {(left[0] + right[0]) / 2, (left[1] + right[1]) / 2, (left[2] + right[2]) / 2};
}

double InverseChromaticAdaptation(double adapted) {
  const double adaptedAbs = std::abs(adapted);
  // A response above 400 would make the quotient negative, and pow of a negative base with this
  // exponent is NaN; the max turns it into 0.
  const double base = std::max(0.0, 27.13 * adaptedAbs / (400.0 - adaptedAbs));
  return Signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// The in-gamut colour of the hue, chroma and luminance y, or 0 when there is none.
Argb FindResultByJ(double hueRadians, double chroma, double y) {
  // First guess for j; y = 25 gives 55. The loop below corrects it until the luminance fits.
  double j = std::sqrt(y) * 11.0;
  const ViewingConditions& vc = DefaultViewingConditions();
  // The same coefficient as in Cam16::FromArgb, where chroma is multiplied by it; here alpha is,
  // with the inverse exponent, to get back to t.
  const double tInnerCoeff = 1 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
  const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  const double hSin = std::sin(hueRadians);
  const double hCos = std::cos(hueRadians);
  for (int iterationRound = 0; iterationRound < 5; iterationRound++) {
    const double jNormalized = j / 100.0;
    // Avoids dividing by zero for j = 0 and skips the division when there is no chroma.
    const double alpha = chroma == 0.0 || j == 0.0 ? 0.0 : chroma / std::sqrt(jNormalized);
    const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
    const double ac = vc.aw * std::pow(jNormalized, 1.0 / vc.c / vc.z);
    const double p2 = ac / vc.nbb;
    // The length of the (a, b) vector along the wanted hue, solved from the formula for t in
    // Cam16::FromArgb. With p2 it fixes the three cone responses below.
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos;
    const double b = gamma * hSin;
    const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    const Vec3 scaled = {InverseChromaticAdaptation(rA), InverseChromaticAdaptation(gA),
                         InverseChromaticAdaptation(bA)};
    const Vec3 linrgb = MatrixMultiply(scaled, kLinrgbFromScaledDiscount);
    // A negative channel means the colour is outside the gamut, so the caller moves on to the
    // bisection.
    if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return 0;
    const double fnj =
        kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
    if (fnj <= 0) return 0;
    // The fifth round accepts whatever luminance it has reached, so the iteration always ends here
    // at the latest.
    if (iterationRound == 4 || std::abs(fnj - y) < 0.002) {
      // The 0.01 forgives numeric error at the upper edge; Delinearized clamps such values to 255.
      if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01) return 0;
      return ArgbFromLinrgb(linrgb);
    }
    // A Newton step that treats luminance as proportional to j squared. With j = 50, fnj = 20 and
    // y = 25 the next j is 56.25, close to the 55.9 that the square law gives.
    j = j - (fnj - y) * j / (2 * fnj);
  }
  return 0;
}

}  // namespace

double SanitizeDegrees(double degrees) {
  // fmod keeps the sign, so -30 stays -30 and needs the turn added below to become 330.
  degrees = std::fmod(degrees, 360.0);
  if (degrees < 0) degrees = degrees + 360.0;
  return degrees;
}

// Tone 50 gives about 18.42: L* follows perceived lightness, not light.
double YFromLstar(double lstar) { return 100.0 * LabInvF((lstar + 16.0) / 116.0); }

double LstarFromY(double y) { return LabF(y / 100.0) * 116.0 - 16.0; }

double LstarFromArgb(Argb argb) {
  const Vec3 linear = {Linearized((argb >> 16) & 255), Linearized((argb >> 8) & 255),
                       Linearized(argb & 255)};
  const double y = MatrixMultiply(linear, kSrgbToXyz)[1];
  return 116.0 * LabF(y / 100.0) - 16.0;
}

// Must stay the exact counterpart of FindResultByJ, which runs these steps backwards; a constant
// changed on one side alone breaks the round trip.
Cam16 Cam16::FromArgb(Argb argb) {
  const ViewingConditions& vc = DefaultViewingConditions();
  const double redL = Linearized((argb >> 16) & 255);
  const double greenL = Linearized((argb >> 8) & 255);
  const double blueL = Linearized(argb & 255);
  const double x = 0.41233895 * redL + 0.35762064 * greenL + 0.18051042 * blueL;
  const double y = 0.2126 * redL + 0.7152 * greenL + 0.0722 * blueL;
  const double z = 0.01932141 * redL + 0.11916382 * greenL + 0.95034478 * blueL;
  const double rC = 0.401288 * x + 0.650173 * y - 0.051461 * z;
  const double gC = -0.250268 * x + 1.204414 * y + 0.045854 * z;
  const double bC = -0.002079 * x + 0.048952 * y + 0.953127 * z;
  const double rD = vc.rgbD[0] * rC;
  const double gD = vc.rgbD[1] * gC;
  const double bD = vc.rgbD[2] * bC;
  // The power is taken of the absolute value and the sign put back below, because an adapted
  // response can be negative.
  const double rAF = std::pow((vc.fl * std::abs(rD)) / 100.0, 0.42);
  const double gAF = std::pow((vc.fl * std::abs(gD)) / 100.0, 0.42);
  const double bAF = std::pow((vc.fl * std::abs(bD)) / 100.0, 0.42);
  const double rA = (Signum(rD) * 400.0 * rAF) / (rAF + 27.13);
  const double gA = (Signum(gD) * 400.0 * gAF) / (gAF + 27.13);
  const double bA = (Signum(bD) * 400.0 * bAF) / (bAF + 27.13);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  const double u = (20.0 * rA + 20.0 * gA + 21.0 * bA) / 20.0;
  const double p2 = (40.0 * rA + 20.0 * gA + bA) / 20.0;
  const double hue = SanitizeDegrees((std::atan2(b, a) * 180.0) / kPi);
  const double ac = p2 * vc.nbb;
  const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
  const double huePrime = hue < 20.14 ? hue + 360 : hue;
  const double eHue = 0.25 * (std::cos((huePrime * kPi) / 180.0 + 2.0) + 3.8);
  const double p1 = (50000.0 / 13.0) * eHue * vc.nc * vc.ncb;
  // The 0.305 keeps the divisor above zero for black, where u is 0; black then gets chroma 0 and j
  // 0.
  const double t = (p1 * std::sqrt(a * a + b * b)) / (u + 0.305);
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  return {.hue = hue, .chroma = alpha * std::sqrt(j / 100.0), .j = j};
}

// Tone is L* and not the model's own lightness j, so the contrast of two colours can be computed
// from their tones alone.
Hct Hct::FromArgb(Argb argb) {
  const Cam16 cam = Cam16::FromArgb(argb);
  return {.hue = cam.hue, .chroma = cam.chroma, .tone = LstarFromArgb(argb)};
}

Argb SolveHct(double hue, double chroma, double tone) {
  // Without chroma the hue has no effect, and at the ends of the tone range only black or white is
  // left, so a grey is the answer. This also keeps y strictly between 0 and 100 for the code
  // below.
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return ArgbFromLstar(tone);
  const double hueRadians = SanitizeDegrees(hue) / 180 * kPi;
  const double y = YFromLstar(tone);
  const Argb exact = FindResultByJ(hueRadians, chroma, y);
  if (exact != 0) return exact;
  // Chroma is not passed on: the fallback keeps hue and luminance and takes the chroma found at
  // the edge of the gamut.
  return ArgbFromLinrgb(BisectToLimit(y, hueRadians));
}

}  // namespace veyra::app::theme
