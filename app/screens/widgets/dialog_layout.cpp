/*
 * Answers layout and validation questions for the QML dialogs and lists from the arguments alone.
 * The singleton keeps no state, so C++ callers can use the static rules without an instance.
 */
#include "app/screens/widgets/dialog_layout.h"

#include <QQmlEngine>

namespace veyra::app::screens {

DialogLayout* DialogLayout::instance() {
  static DialogLayout* layout = new DialogLayout;
  return layout;
}

DialogLayout* DialogLayout::create(QQmlEngine*, QJSEngine*) {
  DialogLayout* l = instance();
  // Without this the QML engine would own the singleton and delete it with itself, leaving
  // instance() dangling.
  QQmlEngine::setObjectOwnership(l, QQmlEngine::CppOwnership);
  return l;
}

qreal DialogLayout::modernDialogWidth(bool confirm, qreal windowWidth) {
  // Strictly less: 499 gives 399.2, while 500 already gets a fixed width.
  if (windowWidth < kNarrowWindow) return windowWidth * 0.8;
  return confirm ? kConfirmWidth : kInfoWidth;
}

bool DialogLayout::offersReset(const QVariant& resetValue, const QString& startText) {
  // An undefined value from QML arrives invalid, a null one valid but null.
  if (!resetValue.isValid() || resetValue.isNull()) return false;
  return resetValue.toString() != startText;
}

QVariantList DialogLayout::failingFields(const QStringList& texts) {
  QVariantList out;
  for (const QString& t : texts) out.append(t.isEmpty());
  return out;
}

QVariantList DialogLayout::buildSectionRows(const QVariantList& rows, const QVariant& title) {
  QVariantList out;
  if (rows.isEmpty()) return out;
  if (title.isValid() && !title.isNull())
    out.append(QVariantMap{{"kind", "header"}, {"title", title.toString()}});
  for (qsizetype i = 0; i < rows.size(); ++i) {
    if (i > 0) out.append(QVariantMap{{"kind", "divider"}});
    out.append(QVariantMap{{"kind", "row"}, {"value", rows[i]}});
  }
  return out;
}

}  // namespace veyra::app::screens
