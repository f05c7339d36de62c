/*
 * Derives the colour scheme from seed, variant and brightness, and holds it with a fixed set of
 * fonts in one process-wide object. A setter that changes an input runs rebuild(), which replaces
 * scheme_ and signals QML; setScheme() swaps the scheme directly and lasts until the next rebuild.
 */
#include "app/screens/widgets/theme.h"

#include <QQmlEngine>

namespace veyra::app::screens {
namespace {

// The families are tried in order, so a glyph missing from Roboto can come from the CJK or the
// emoji font.
QFont Face(int pixelSize, QFont::Weight weight, double letterSpacing) {
  QFont f;
  f.setFamilies({QStringLiteral("Roboto"), QStringLiteral("Noto Sans CJK SC"),
                 QStringLiteral("Noto Color Emoji")});
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return f;
}

}  // namespace

Theme::Theme(QObject* parent) : QObject(parent) {
  // The 2021 type scale.
  type_ = {Face(57, QFont::Normal, -0.25), Face(45, QFont::Normal, 0), Face(36, QFont::Normal, 0),
           Face(32, QFont::Normal, 0),     Face(28, QFont::Normal, 0), Face(24, QFont::Normal, 0),
           Face(22, QFont::Normal, 0),     Face(16, QFont::Medium, 0.15),
           Face(14, QFont::Medium, 0.1),   Face(16, QFont::Normal, 0.5),
           Face(14, QFont::Normal, 0.25),  Face(12, QFont::Normal, 0.4),
           Face(14, QFont::Medium, 0.1),   Face(12, QFont::Medium, 0.5),
           Face(11, QFont::Medium, 0.5)};
  rebuild();
}

Theme* Theme::instance() {
  static Theme* theme = new Theme(nullptr);
  return theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  Theme* t = instance();
  // Without this the engine would take ownership and delete the static object on teardown.
  QQmlEngine::setObjectOwnership(t, QQmlEngine::CppOwnership);
  return t;
}

void Theme::setSeedColor(const QColor& c) {
  const theme::Argb argb = c.rgba();
  // rebuild() signals unconditionally, so this check stops needless updates of every colour
  // binding.
  if (argb == seed_) return;
  seed_ = argb;
  rebuild();
}

void Theme::setVariant(Variant v) {
  if (v == variant_) return;
  variant_ = v;
  rebuild();
}

void Theme::setDark(bool d) {
  if (d == dark_) return;
  dark_ = d;
  rebuild();
}

// The seed, variant and brightness stay as they were.
void Theme::setScheme(const theme::ColorScheme& scheme) {
  if (scheme == scheme_) return;
  scheme_ = scheme;
  emit schemeChanged();
}

QColor Theme::schemeColor(const QColor& seed, const QString& role) const {
  const auto s = theme::SchemeFromSeed(seed.rgba(),
                                       variant_ == Variant::Rainbow
                                           ? theme::SchemeVariant::kRainbow
                                           : theme::SchemeVariant::kTonalSpot,
                                       dark_);
  const std::string name = role.toStdString();
  for (const auto& r : theme::SchemeRoles()) {
    // r.field is a pointer to a ColorScheme member, so the role name picks which colour is read.
    if (r.name == name) return color(s.*r.field);
  }
  // An unknown role gives an invalid QColor.
  return {};
}

void Theme::rebuild() {
  scheme_ = theme::SchemeFromSeed(
      seed_,
      variant_ == Variant::Rainbow ? theme::SchemeVariant::kRainbow
                                   : theme::SchemeVariant::kTonalSpot,
      dark_);
  emit schemeChanged();
}

}  // namespace veyra::app::screens
