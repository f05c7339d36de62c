// The Texts singleton: the App's one translation layer for QML. Every catalogue key is a
// property holding its text in the current locale (Texts.proxiesSetting), re-read when the
// locale changes; localizedText looks up a key computed at run time.
#pragma once

#include <QQmlPropertyMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

class Texts : public QQmlPropertyMap {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Bumped on every reload, so bindings over localizedText can depend on it.
  Q_PROPERTY(int revision READ revision NOTIFY reloaded)

 public:
  // No default argument: Qt 6.4 builds a default-constructible singleton itself (one per
  // engine) instead of calling create(); the one instance is instance().
  explicit Texts(QObject* parent);
  static Texts* instance();
  static Texts* create(QQmlEngine*, QJSEngine*);

  // The key's text in the current locale, else its English text, else the key itself.
  Q_INVOKABLE QString localizedText(const QString& key) const;
  // Re-reads every key; the app root calls it after loading a locale.
  Q_INVOKABLE void reload();
  int revision() const { return revision_; }

 signals:
  void reloaded();

 private:
  int revision_ = 0;
};

}  // namespace veyra::app::screens
