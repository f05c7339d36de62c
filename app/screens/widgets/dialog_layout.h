// The small rules of the shared dialogs and lists, for QML: the modern dialogs' card width, when
// the input dialog offers Reset, which key/value fields fail their check, and the entries of a
// section of rows.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

class DialogLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static constexpr qreal kInfoWidth = 450;
  static constexpr qreal kConfirmWidth = 400;
  static constexpr qreal kNarrowWindow = 500;

  static DialogLayout* instance();
  static DialogLayout* create(QQmlEngine*, QJSEngine*);

  // The card width of the info (450) or confirm (400) dialog; 0.8 of a window narrower than 500.
  Q_INVOKABLE static qreal modernDialogWidth(bool confirm, qreal windowWidth);
  // Reset is offered when a reset value is given and differs from the dialog's starting text.
  Q_INVOKABLE static bool offersReset(const QVariant& resetValue, const QString& startText);
  // For each field text, whether it fails the check: only the empty text does.
  Q_INVOKABLE static QVariantList failingFields(const QStringList& texts);
  // The entries of a section: none for no rows; else a header when a title is given, then the
  // rows with a divider between neighbours. Entries are {kind: "header", title},
  // {kind: "row", value} and {kind: "divider"}.
  Q_INVOKABLE static QVariantList buildSectionRows(const QVariantList& rows,
                                                   const QVariant& title = QVariant());
};

}  // namespace veyra::app::screens
