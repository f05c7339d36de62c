/*
 * Passes web links to a replaceable opener and turns every other outcome into an error text,
 * except for the empty link.
 */
#include "app/screens/widgets/links.h"

#include <QDesktopServices>
#include <QQmlEngine>

namespace veyra::app::screens {
namespace {

bool OpenWithPlatform(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace

bool isWebLink(const QUrl& url) {
  return url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https") &&
         !url.host().isEmpty();
}

Links::Links(QObject* parent) : QObject(parent), opener_(OpenWithPlatform) {}

Links* Links::instance() {
  static Links* links = new Links(nullptr);
  return links;
}

Links* Links::create(QQmlEngine*, QJSEngine*) {
  Links* l = instance();
  // Without this the QML engine could delete the instance that C++ callers share.
  QQmlEngine::setObjectOwnership(l, QQmlEngine::CppOwnership);
  return l;
}

void Links::setOpener(LinkOpener opener) {
  opener_ = opener ? std::move(opener) : LinkOpener(OpenWithPlatform);
}

QString Links::openExternalLink(const QString& link) {
  if (link.isEmpty()) return {};
  const QUrl url(link, QUrl::StrictMode);
  // The order matters: the opener is not called for a link that fails the check.
  if (isWebLink(url) && opener_(url)) return {};
  return QStringLiteral("无法打开链接: ") + link;
}

}  // namespace veyra::app::screens
