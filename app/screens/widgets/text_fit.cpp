#include "app/screens/widgets/text_fit.h"

#include <QFontMetricsF>

namespace veyra::app::screens {

qreal TextFit::width(const QString& text, const QFont& font) {
  return QFontMetricsF(font).horizontalAdvance(text);
}

bool TextFit::fits(const QString& text, const QFont& font, qreal maxWidth) {
  // A text laid out at its own width fits: allow for rounding of the advance.
  return maxWidth + 0.01 >= width(text, font);
}

}  // namespace veyra::app::screens
