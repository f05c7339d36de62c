#include "app/account/subscription.h"

#include "app/account/console.h"
#include "app/account/panel_client.h"

namespace veyra::app::account {

std::string rewriteOntoDomain(const std::string& address, const std::optional<QUrl>& domain) {
  if (!domain) return address;
  QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) {
    // Qt's text goes on with the whole address (and its token) after the first ";".
    const QString error =
        url.isValid() ? QStringLiteral("no host") : url.errorString().section(u';', 0, 0);
    consoleLine("解析URL失败: " + error.toStdString() + "，使用原始URL");
    return address;
  }
  const int ownPort = url.port();
  const bool ownKept = ownPort != -1 && ownPort != defaultPort(url.scheme());
  const int domainDefault = defaultPort(domain->scheme());
  const int domainPort = domain->port() == domainDefault ? -1 : domain->port();
  url.setScheme(domain->scheme());
  url.setHost(domain->host());
  const int port = ownKept && domainPort == -1 ? ownPort : domainPort;
  url.setPort(port == domainDefault ? -1 : port);
  return url.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace veyra::app::account
