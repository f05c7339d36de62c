// The proxy decision of the app's own HTTP traffic: through the engine's mixed port while the
// proxy runs, direct otherwise. Every QNetworkAccessManager of the app comes from
// newNetworkAccessManager, which gives it its own factory: Qt answers "no proxy" for loopback
// names before an application-wide factory is asked.
#pragma once

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QUrl>
#include <memory>
#include <string>

namespace veyra::app::controller {

class GlobalState;

// "DIRECT", or "PROXY localhost:" and the mixed port. Safe on any thread; the log line
// ("find " + the masked origin + " proxy:" + true or false) is written on the UI thread.
std::string findProxy(const GlobalState& state, const QUrl& url);
// The directive as Qt's proxy: "PROXY host:port" is an HTTP proxy, anything else none.
QNetworkProxy proxyOfDirective(const std::string& directive);

class AppProxyFactory final : public QNetworkProxyFactory {
 public:
  explicit AppProxyFactory(const GlobalState& state) : state_(state) {}
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

 private:
  const GlobalState& state_;
};

// A manager whose every request asks findProxy.
std::unique_ptr<QNetworkAccessManager> newNetworkAccessManager(const GlobalState& state,
                                                               QObject* parent = nullptr);

}  // namespace veyra::app::controller
