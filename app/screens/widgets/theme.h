// The Theme singleton: every colour role of the current scheme and the type scale, for QML.
// The app root sets seed, variant and brightness; views read roles by name (Theme.primary).
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/screens/theme/color_scheme.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// Three inputs (seed_, variant_, dark_) lead to one derived value, scheme_. The inputs and all
// colour properties share schemeChanged, so a single emission makes QML read them all again. A new
// colour role needs a field in theme::ColorScheme, a getter and a Q_PROPERTY here.
class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor seedColor READ seedColor WRITE setSeedColor NOTIFY schemeChanged)
  Q_PROPERTY(Variant variant READ variant WRITE setVariant NOTIFY schemeChanged)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY schemeChanged)
  Q_PROPERTY(QColor primary READ primary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY schemeChanged)
  Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor inversePrimary READ inversePrimary NOTIFY schemeChanged)
  Q_PROPERTY(QColor secondary READ secondary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSecondary READ onSecondary NOTIFY schemeChanged)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor tertiary READ tertiary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onTertiary READ onTertiary NOTIFY schemeChanged)
  Q_PROPERTY(QColor tertiaryContainer READ tertiaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor onTertiaryContainer READ onTertiaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor error READ error NOTIFY schemeChanged)
  Q_PROPERTY(QColor onError READ onError NOTIFY schemeChanged)
  Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor onErrorContainer READ onErrorContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor background READ background NOTIFY schemeChanged)
  Q_PROPERTY(QColor onBackground READ onBackground NOTIFY schemeChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceVariant READ surfaceVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceDim READ surfaceDim NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceBright READ surfaceBright NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerLowest READ surfaceContainerLowest NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY schemeChanged)
  Q_PROPERTY(QColor inverseSurface READ inverseSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor inverseOnSurface READ inverseOnSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor outline READ outline NOTIFY schemeChanged)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY schemeChanged)
  Q_PROPERTY(QColor scrim READ scrim NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceTint READ surfaceTint NOTIFY schemeChanged)
  Q_PROPERTY(QFont displayLarge READ displayLarge NOTIFY typeChanged)
  Q_PROPERTY(QFont displayMedium READ displayMedium NOTIFY typeChanged)
  Q_PROPERTY(QFont displaySmall READ displaySmall NOTIFY typeChanged)
  Q_PROPERTY(QFont headlineLarge READ headlineLarge NOTIFY typeChanged)
  Q_PROPERTY(QFont headlineMedium READ headlineMedium NOTIFY typeChanged)
  Q_PROPERTY(QFont headlineSmall READ headlineSmall NOTIFY typeChanged)
  Q_PROPERTY(QFont titleLarge READ titleLarge NOTIFY typeChanged)
  Q_PROPERTY(QFont titleMedium READ titleMedium NOTIFY typeChanged)
  Q_PROPERTY(QFont titleSmall READ titleSmall NOTIFY typeChanged)
  Q_PROPERTY(QFont bodyLarge READ bodyLarge NOTIFY typeChanged)
  Q_PROPERTY(QFont bodyMedium READ bodyMedium NOTIFY typeChanged)
  Q_PROPERTY(QFont bodySmall READ bodySmall NOTIFY typeChanged)
  Q_PROPERTY(QFont labelLarge READ labelLarge NOTIFY typeChanged)
  Q_PROPERTY(QFont labelMedium READ labelMedium NOTIFY typeChanged)
  Q_PROPERTY(QFont labelSmall READ labelSmall NOTIFY typeChanged)

 public:
  // Mapped by hand to theme::SchemeVariant in both rebuild() and schemeColor(). Anything other
  // than Rainbow becomes kTonalSpot there, so a new enumerator needs both places changed.
  enum class Variant { TonalSpot, Rainbow };
  // Lets QML write the values by name and assign them to the variant property.
  Q_ENUM(Variant)

  // No default argument: Qt 6.4 builds a default-constructible singleton itself (one per
  // engine) instead of calling create(); the one instance is instance().
  explicit Theme(QObject* parent);
  // The one instance QML and C++ share (the QML engine does not own it).
  static Theme* instance();
  // The QML engine looks for exactly this signature when it needs the singleton. It hands out
  // instance(), so several engines share one theme.
  static Theme* create(QQmlEngine*, QJSEngine*);

  // The seed as last set. It does not follow setScheme(), so it need not be the seed of the
  // colours on show.
  QColor seedColor() const { return color(seed_); }
  // Compares at 8 bits per channel with alpha included: a colour that differs only below that
  // precision counts as the same seed and changes nothing.
  void setSeedColor(const QColor& c);
  Variant variant() const { return variant_; }
  // Rebuilds from the kept seed and brightness when the value differs, which also drops a scheme
  // given to setScheme().
  void setVariant(Variant v);
  bool dark() const { return dark_; }
  // Setting the value it already has does nothing, so a scheme given to setScheme() survives that
  // call. A real change, such as false to true, derives a new one and the adjustment must be
  // applied again.
  void setDark(bool d);

  // Replaces the whole scheme (the root's pure-black adjustment, a tile's own scheme).
  void setScheme(const theme::ColorScheme& scheme);
  // Refers to the live member: its contents change with the next rebuild or setScheme(). Copy it
  // to adjust it, then pass the copy to setScheme(), which compares it with the current one.
  const theme::ColorScheme& scheme() const { return scheme_; }

  // The scheme `seed` would give with this theme's brightness (ColorSchemeTile).
  Q_INVOKABLE QColor schemeColor(const QColor& seed, const QString& role) const;

  // Argb is laid out as 0xAARRGGBB. fromRgba keeps the alpha byte, whereas the QColor constructor
  // taking a QRgb would ignore it and make every colour opaque.
  static QColor color(theme::Argb argb) { return QColor::fromRgba(argb); }

  // The colour getters convert from scheme_ on each read and keep no QColor copies. Replacing
  // scheme_ and emitting schemeChanged is therefore enough to recolour the views.
  QColor primary() const { return color(scheme_.primary); }
  QColor onPrimary() const { return color(scheme_.onPrimary); }
  QColor primaryContainer() const { return color(scheme_.primaryContainer); }
  QColor onPrimaryContainer() const { return color(scheme_.onPrimaryContainer); }
  QColor inversePrimary() const { return color(scheme_.inversePrimary); }
  QColor secondary() const { return color(scheme_.secondary); }
  QColor onSecondary() const { return color(scheme_.onSecondary); }
  QColor secondaryContainer() const { return color(scheme_.secondaryContainer); }
  QColor onSecondaryContainer() const { return color(scheme_.onSecondaryContainer); }
  QColor tertiary() const { return color(scheme_.tertiary); }
  QColor onTertiary() const { return color(scheme_.onTertiary); }
  QColor tertiaryContainer() const { return color(scheme_.tertiaryContainer); }
  QColor onTertiaryContainer() const { return color(scheme_.onTertiaryContainer); }
  QColor error() const { return color(scheme_.error); }
  QColor onError() const { return color(scheme_.onError); }
  QColor errorContainer() const { return color(scheme_.errorContainer); }
  QColor onErrorContainer() const { return color(scheme_.onErrorContainer); }
  // Background and surface are separate fields, and nothing here derives one from the other. A
  // caller that adjusts one through setScheme() must set the other too if they are to match.
  QColor background() const { return color(scheme_.background); }
  QColor onBackground() const { return color(scheme_.onBackground); }
  QColor surface() const { return color(scheme_.surface); }
  QColor onSurface() const { return color(scheme_.onSurface); }
  QColor surfaceVariant() const { return color(scheme_.surfaceVariant); }
  QColor onSurfaceVariant() const { return color(scheme_.onSurfaceVariant); }
  QColor surfaceDim() const { return color(scheme_.surfaceDim); }
  QColor surfaceBright() const { return color(scheme_.surfaceBright); }
  // The container levels are also independent of surface: darkening surface alone in a replaced
  // scheme leaves these five as they were.
  QColor surfaceContainerLowest() const { return color(scheme_.surfaceContainerLowest); }
  QColor surfaceContainerLow() const { return color(scheme_.surfaceContainerLow); }
  QColor surfaceContainer() const { return color(scheme_.surfaceContainer); }
  QColor surfaceContainerHigh() const { return color(scheme_.surfaceContainerHigh); }
  QColor surfaceContainerHighest() const { return color(scheme_.surfaceContainerHighest); }
  QColor inverseSurface() const { return color(scheme_.inverseSurface); }
  QColor inverseOnSurface() const { return color(scheme_.inverseOnSurface); }
  QColor outline() const { return color(scheme_.outline); }
  QColor outlineVariant() const { return color(scheme_.outlineVariant); }
  QColor shadow() const { return color(scheme_.shadow); }
  QColor scrim() const { return color(scheme_.scrim); }
  QColor surfaceTint() const { return color(scheme_.surfaceTint); }
  // Fonts are returned by value. QFont shares its data until written, so the copy is cheap, and a
  // caller that alters its copy leaves the type scale untouched.
  QFont displayLarge() const { return type_.displayLarge; }
  QFont displayMedium() const { return type_.displayMedium; }
  QFont displaySmall() const { return type_.displaySmall; }
  QFont headlineLarge() const { return type_.headlineLarge; }
  QFont headlineMedium() const { return type_.headlineMedium; }
  QFont headlineSmall() const { return type_.headlineSmall; }
  QFont titleLarge() const { return type_.titleLarge; }
  QFont titleMedium() const { return type_.titleMedium; }
  QFont titleSmall() const { return type_.titleSmall; }
  QFont bodyLarge() const { return type_.bodyLarge; }
  QFont bodyMedium() const { return type_.bodyMedium; }
  QFont bodySmall() const { return type_.bodySmall; }
  QFont labelLarge() const { return type_.labelLarge; }
  QFont labelMedium() const { return type_.labelMedium; }
  QFont labelSmall() const { return type_.labelSmall; }

 signals:
  // Emitted after scheme_ holds its new value, so handlers can read any role at once. rebuild()
  // emits it even if the derived colours come out equal; setScheme() emits it only for a different
  // scheme.
  void schemeChanged();
  // Gives the font properties a NOTIFY signal; without one QML warns when a binding depends on
  // them.
  void typeChanged();

 private:
  // Derives scheme_ afresh from the three inputs, discarding any scheme set from outside. The
  // constructor calls it too, so the getters have real colours from the start.
  void rebuild();

  // Opaque by its top byte FF; the rest reads as red 0x19 = 25, green 0x76 = 118, blue 0xD2 = 210.
  theme::Argb seed_ = 0xFF1976D2;
  Variant variant_ = Variant::TonalSpot;
  bool dark_ = false;
  // Either the result of the last rebuild() or the last scheme given to setScheme(), whichever
  // came later.
  theme::ColorScheme scheme_;
  // Filled by position from the constructor's brace list, so the order of members here must match
  // the order of the Face calls there. Swapping two members would compile and silently swap their
  // fonts; a member added at the end without a matching entry would get a default QFont.
  struct TypeScale {
    // First in the list: 57 px, and the one font with negative letter spacing (-0.25).
    QFont displayLarge;
    QFont displayMedium;
    QFont displaySmall;
    QFont headlineLarge;
    QFont headlineMedium;
    QFont headlineSmall;
    // 22 px at Normal weight, unlike the two smaller titles, which are Medium.
    QFont titleLarge;
    QFont titleMedium;
    QFont titleSmall;
    // 16 px like titleMedium, but Normal weight with 0.5 spacing instead of Medium with 0.15.
    QFont bodyLarge;
    QFont bodyMedium;
    QFont bodySmall;
    // Built with the same values as titleSmall: 14 px, Medium, 0.1 spacing.
    QFont labelLarge;
    QFont labelMedium;
    QFont labelSmall;
  } type_;
};

}  // namespace veyra::app::screens
