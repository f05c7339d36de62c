#include "app/screens/widgets/text_fit.h"

#include <QFontMetricsF>
#include <cmath>

namespace veyra::app::screens {

qreal TextFit::width(const QString& text, const QFont& font) {
  return QFontMetricsF(font).horizontalAdvance(text);
}

bool TextFit::fits(const QString& text, const QFont& font, qreal maxWidth) {
  // The layout gives whole pixels; a text a fraction wider still fits its rounded width.
  return maxWidth >= std::ceil(width(text, font) - 0.01);
}

}  // namespace veyra::app::screens
