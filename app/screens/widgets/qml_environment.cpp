/*
 * Sets the Qt Quick Controls style, keeping one already chosen, then the font and emoji family if
 * an application object exists.
 */
#include <QFont>
#include <QGuiApplication>
#include <QQuickStyle>

#include "app/screens/widgets/emoji.h"

namespace veyra::app::screens {
void PrepareQmlEnvironment();
}

namespace veyra::app::screens {

void PrepareQmlEnvironment() {
  if (QQuickStyle::name().isEmpty()) QQuickStyle::setStyle(QStringLiteral("Material"));
  if (qGuiApp == nullptr) return;
  QFont font(QStringLiteral("Roboto"));
  // Later families supply glyphs the earlier ones lack.
  font.setFamilies({QStringLiteral("Roboto"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Noto Color Emoji")});
  QGuiApplication::setFont(font);
  RegisterEmojiFamily();
}

}  // namespace veyra::app::screens
