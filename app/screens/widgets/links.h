// openExternalLink: hands a web link to the platform's default external application. Only http
// and https links open: a link of any other scheme (file:, javascript:, a custom handler) fails
// as a refused one does, so no page or subscription can make the platform run a local file.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// An http or https link with a host: the only links the App opens or loads from outside.
bool isWebLink(const QUrl& url);

// Opens a link outside the app; true when something opened it.
using LinkOpener = std::function<bool(const QUrl&)>;

class Links : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // No default argument: Qt 6.4 builds a default-constructible singleton itself (one per
  // engine) instead of calling create(); the one instance is instance().
  explicit Links(QObject* parent);
  static Links* instance();
  static Links* create(QQmlEngine*, QJSEngine*);

  // The port: QDesktopServices::openUrl unless one is set (the panel client's URL opener);
  // an empty opener restores the default.
  void setOpener(LinkOpener opener);

  // Nothing for the empty link. Otherwise the error text ("无法打开链接: " + link) when the
  // link is not an http(s) link with a host or the opener refused it, else the empty text.
  Q_INVOKABLE QString openExternalLink(const QString& link);

 private:
  LinkOpener opener_;
};

}  // namespace veyra::app::screens
