#include "app/screens/widgets/list_item_delegates.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/controller/derived_providers.h"
#include "app/screens/widgets/dialog_host.h"

namespace veyra::app::screens {

void ListItemDelegate::activate(QQuickItem* row) {
  if (row) QMetaObject::invokeMethod(row, "tap");
}

void RadioDelegate::setValue(const QVariant& v) {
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

void SwitchDelegate::activate(QQuickItem*) { emit changed(!value_); }

void OpenDelegate::activate(QQuickItem* row) {
  if (!row) return;
  const double width = row->window() ? row->window()->width() : 0;
  if (controller::viewModeOf(width) == model::ViewMode::mobile)
    QMetaObject::invokeMethod(row, "openInPlace");
  else
    QMetaObject::invokeMethod(row, "openBeside");
}

void DialogDelegate::OpenDialog(const QString& view, QVariantMap properties) {
  properties.insert("title", title_);
  QPointer<DialogRequest> request = DialogHost::instance()->showCommonDialog(view, properties);
  auto report = [this, request] {
    emit changed(request && !request->failed() && request->value() ? *request->value()
                                                                   : QVariant());
  };
  if (request->done()) report();
  else connect(request, &DialogRequest::finished, this, report);
}

void OptionsDelegate::activate(QQuickItem*) {
  QVariantMap props{{"options", options_}, {"value", value_}};
  if (textBuilder_.isCallable()) props.insert("textBuilder", QVariant::fromValue(textBuilder_));
  OpenDialog(QStringLiteral("OptionsDialog"), std::move(props));
}

void InputDelegate::activate(QQuickItem*) {
  QVariantMap props{{"value", value_}};
  if (suffixText_.isValid() && !suffixText_.isNull()) props.insert("suffixText", suffixText_);
  if (resetValue_.isValid() && !resetValue_.isNull()) props.insert("resetValue", resetValue_);
  OpenDialog(QStringLiteral("InputDialog"), std::move(props));
}

}  // namespace veyra::app::screens
