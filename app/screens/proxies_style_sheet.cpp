/*
 * Shows the stored proxies style to the sheet as value names and writes a choice back. Reading
 * goes from the provider's current style through Name. Choosing goes the other way: Set parses the
 * name into one field of a copy, and the whole copy replaces the provider's state. The
 * constructor's listener on that same provider emits styleChanged, so bound properties read again
 * without choose signalling anything itself.
 */
#include "app/screens/proxies_style_sheet.h"

#include "app/controller/app_providers.h"
#include "app/screens/proxies_model.h"

namespace veyra::app::screens {

namespace {
auto& Provider() {
  return proxiesContext().state->providers().proxiesStyleSettingProvider;
}
template <class E>
QString Name(E value) {
  return QString::fromStdString(std::string(model::ValueName(value)));
}
template <class E>
bool Set(E& field, const QString& value) {
  const auto v = model::FindWireText<E>(value.toStdString());
  // The field stays as it was when the name is unknown, and false tells the caller not to store
  // its copy.
  if (!v) return false;
  field = *v;
  return true;
}
}  // namespace

ProxiesStyleSheetModel::ProxiesStyleSheetModel(QObject* parent)
    : ScreenState(proxiesContext().state->clock(), parent) {
  listen(Provider(), [this](const auto&, const auto&) { emit styleChanged(); });
}

QString ProxiesStyleSheetModel::type() const { return Name(Provider().Read().type); }
QString ProxiesStyleSheetModel::sortType() const { return Name(Provider().Read().sortType); }
QString ProxiesStyleSheetModel::layout() const { return Name(Provider().Read().layout); }
QString ProxiesStyleSheetModel::cardType() const { return Name(Provider().Read().cardType); }
QString ProxiesStyleSheetModel::iconStyle() const { return Name(Provider().Read().iconStyle); }

bool ProxiesStyleSheetModel::choose(const QString& field, const QString& value) {
  model::ProxiesStyle next = Provider().Read();
  bool ok = false;
  if (field == QLatin1String("type")) ok = Set(next.type, value);
  else if (field == QLatin1String("sortType")) ok = Set(next.sortType, value);
  else if (field == QLatin1String("layout")) ok = Set(next.layout, value);
  else if (field == QLatin1String("cardType")) ok = Set(next.cardType, value);
  else if (field == QLatin1String("iconStyle")) ok = Set(next.iconStyle, value);
  // Covers both failures: a field name that matched no branch, which leaves ok false, and a value
  // that Set refused.
  if (!ok) return false;
  controller::updateProviderState(Provider(), [&](const model::ProxiesStyle&) { return next; });
  return true;
}

}  // namespace veyra::app::screens
