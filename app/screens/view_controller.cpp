/*
 * Measures a style's line height by reading the Theme property of that name, scaling its font and
 * caching the result by style name.
 */
#include "app/screens/view_controller.h"

#include <QFontMetricsF>
#include <QVariant>

#include "app/screens/widgets/theme.h"

namespace veyra::app::screens {

double ScreenViewController::textHeight(const QString& style) {
  if (auto it = heights_.constFind(style); it != heights_.cend()) return *it;
  const QVariant font = Theme::instance()->property(style.toUtf8().constData());
  if (!font.canConvert<QFont>()) return 0;
  QFont f = font.value<QFont>();
  // Adding 0.5 rounds to the nearest pixel: 14 at scale 1.1 is 15.4 and gives 15.
  if (f.pixelSize() > 0) f.setPixelSize(static_cast<int>(f.pixelSize() * scale_ + 0.5));
  const double h = QFontMetricsF(f).boundingRect(QStringLiteral("X")).height();
  heights_.insert(style, h);
  return h;
}

}  // namespace veyra::app::screens
