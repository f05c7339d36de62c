/*
 * Fills a process-wide property map with one text per key of the English table, so a key absent
 * from that table gets no property. reload() resolves the keys through localizedText() and then
 * notifies QML.
 */
#include "app/screens/widgets/texts.h"

#include <QQmlEngine>

#include "app/l10n/catalogue.h"
#include "app/l10n/message_table.h"

namespace veyra::app::screens {

Texts::Texts(QObject* parent) : QQmlPropertyMap(this, parent) { reload(); }

Texts* Texts::instance() {
  static Texts* texts = new Texts(nullptr);
  return texts;
}

Texts* Texts::create(QQmlEngine*, QJSEngine*) {
  Texts* t = instance();
  QQmlEngine::setObjectOwnership(t, QQmlEngine::CppOwnership);
  return t;
}

QString Texts::localizedText(const QString& key) const {
  const std::string k = key.toStdString();
  const auto english = l10n::enMessages().Find(k);
  return QString::fromStdString(l10n::localizedText(k, english ? *english : std::string_view(k)));
}

void Texts::reload() {
  QVariantHash all;
  for (std::string_view key : l10n::enMessages().Keys()) {
    const QString k = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    all.insert(k, localizedText(k));
  }
  insert(all);
  // Raised before the signal, so bindings woken by reloaded() read the new number.
  ++revision_;
  emit reloaded();
}

}  // namespace veyra::app::screens
