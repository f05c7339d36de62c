/*
 * Carries out a row's tap according to its delegate's kind. Plain and open rows call back into the
 * row by method name, radio and switch rows emit a value at once, and options and input rows show
 * a dialog whose result arrives later through ReportResult. The delegates do not store the
 * reported value themselves.
 */
#include "app/screens/widgets/list_item_delegates.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/controller/derived_providers.h"
#include "app/screens/widgets/dialog_host.h"

namespace veyra::app::screens {
namespace {

// Reports what the dialog closed with through `report`; none when dismissed or not shown.
template <class Report>
void ReportResult(DialogRequest* request, QObject* owner, Report report) {
  // Guarded, since the request may be gone when the result is delivered; that then counts as no
  // value.
  QPointer<DialogRequest> r = request;
  auto deliver = [r, report] {
    report(r && !r->failed() && r->value() ? *r->value() : QVariant());
  };
  // A request that is already done is reported at once instead of waiting for its signal.
  if (request->done()) {
    deliver();
    return;
  }
  // With owner as context the connection ends when the delegate is destroyed, so the captured this
  // is not used after that.
  QObject::connect(request, &DialogRequest::finished, owner, deliver);
}

}  // namespace

void ListItemDelegate::activate(QQuickItem* row) {
  if (row) QMetaObject::invokeMethod(row, "tap");
}

void RadioDelegate::setValue(const QVariant& v) {
  // Stops an unchanged value from setting off bindings again.
  if (v == value_) return;
  value_ = v;
  emit propertiesChanged();
}

void RadioDelegate::setGroupValue(const QVariant& v) {
  if (v == groupValue_) return;
  groupValue_ = v;
  emit propertiesChanged();
}

void RadioDelegate::activate(QQuickItem*) { emit changed(value_); }

void SwitchDelegate::setValue(bool v) {
  if (v == value_) return;
  value_ = v;
  emit valueChanged();
}

// value_ stays as it is until setValue is called, so the switch shows the new state only once it
// is set.
void SwitchDelegate::activate(QQuickItem*) { emit changed(!value_); }

void OpenDelegate::activate(QQuickItem* row) {
  if (!row) return;
  // A row without a window counts as width 0, which falls in the mobile range.
  const double width = row->window() ? row->window()->width() : 0;
  if (controller::viewModeOf(width) == model::ViewMode::mobile)
    QMetaObject::invokeMethod(row, "openInPlace");
  else
    QMetaObject::invokeMethod(row, "openBeside");
}

void OptionsDelegate::activate(QQuickItem*) {
  QVariantMap props{{"title", title_}, {"options", options_}, {"value", value_}};
  // Left out unless it is a function.
  if (textBuilder_.isCallable()) props.insert("textBuilder", QVariant::fromValue(textBuilder_));
  ReportResult(DialogHost::instance()->showCommonDialog(QStringLiteral("OptionsDialog"), props),
               this, [this](const QVariant& v) { emit changed(v); });
}

void InputDelegate::activate(QQuickItem*) {
  QVariantMap props{{"title", title_}, {"value", value_}};
  // Undefined and null from QML both mean not set, and the property is then not passed at all.
  if (suffixText_.isValid() && !suffixText_.isNull()) props.insert("suffixText", suffixText_);
  if (resetValue_.isValid() && !resetValue_.isNull()) props.insert("resetValue", resetValue_);
  ReportResult(DialogHost::instance()->showCommonDialog(QStringLiteral("InputDialog"), props),
               this, [this](const QVariant& v) { emit changed(v); });
}

}  // namespace veyra::app::screens
