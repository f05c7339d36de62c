/*
 * Decides for one URL whether it goes direct or through the local mixed port, and puts the answer
 * in Qt's terms. A manager asks its factory, which passes the URL to findProxy and the resulting
 * text to proxyOfDirective. The state is consulted at each query, so a stop or a port change needs
 * no new manager.
 */
#include "app/controller/http_proxy.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/controller/global_state.h"
#include "app/model/utils.h"

namespace veyra::app::controller {

std::string findProxy(const GlobalState& state, const QUrl& url) {
  // Matches this literal host only, and returns before anything is logged; "localhost" and "::1"
  // go on to the decision below.
  if (url.host() == QStringLiteral("127.0.0.1")) return "DIRECT";
  const auto port = state.proxyPort();
  // Read once, so the log line and the returned directive cannot disagree if the proxy stops in
  // between.
  const bool running = state.proxyRunning();
  // Paths, queries and fragments carry subscription tokens and logs are exported: the line
  // names the origin only, masked.
  const std::string origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery |
                                          QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                                 .toString()
                                 .toStdString();
  std::string line = "find " + model::maskText(origin) + " proxy:" + (running ? "true" : "false");
  // The log ring belongs to the UI thread while this may run on another, so the line is queued
  // there. Without an application object it is dropped.
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [line = std::move(line)] { model::appLog(line); }, Qt::QueuedConnection);
  return running ? "PROXY localhost:" + std::to_string(port) : "DIRECT";
}

QNetworkProxy proxyOfDirective(const std::string& directive) {
  constexpr std::string_view kProxy = "PROXY ";
  if (directive.rfind(kProxy, 0) != 0) return QNetworkProxy(QNetworkProxy::NoProxy);
  std::string_view rest = std::string_view(directive).substr(kProxy.size());
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return QNetworkProxy(QNetworkProxy::NoProxy);
  bool ok = false;
  const int port = QString::fromUtf8(rest.substr(colon + 1)).toInt(&ok);
  // 99999 parses as an int, and the cast below would turn it into port 34463.
  if (!ok || port <= 0 || port > 65535) return QNetworkProxy(QNetworkProxy::NoProxy);
  return QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromUtf8(rest.substr(0, colon)),
                       static_cast<quint16>(port));
}

QList<QNetworkProxy> AppProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
  return {proxyOfDirective(findProxy(state_, query.url()))};
}

// The factory keeps a reference to `state`, which must outlive the manager.
std::unique_ptr<QNetworkAccessManager> newNetworkAccessManager(const GlobalState& state,
                                                               QObject* parent) {
  auto manager = std::make_unique<QNetworkAccessManager>(parent);
  manager->setProxyFactory(new AppProxyFactory(state));  // the manager owns it
  return manager;
}

}  // namespace veyra::app::controller
