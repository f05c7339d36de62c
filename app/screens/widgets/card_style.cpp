/*
 * Chooses a card's colours from its state alone; the theme's colours come in as arguments.
 */
#include "app/screens/widgets/card_style.h"

namespace veyra::app::screens {
namespace {

QColor WithOpacity(QColor c, double opacity) {
  // Multiplies the alpha already there: a colour at 0.5 with opacity 0.8 ends at 0.4.
  c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
  return c;
}

}  // namespace

QColor cardBorder(bool selected, bool active, const QColor& primary, const QColor& onSurface) {
  if (selected) return active ? WithOpacity(primary, 0.8) : primary;
  return active ? WithOpacity(primary, 0.6) : WithOpacity(onSurface, 0.15);
}

QColor cardBackground(bool selected, const QColor& secondaryContainer,
                      const QColor& surfaceContainer) {
  return selected ? secondaryContainer : surfaceContainer;
}

}  // namespace veyra::app::screens
