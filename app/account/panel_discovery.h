// Finding a reachable panel: the built-in bootstrap links are deciphered and fetched at once,
// the first to complete decides (a failure completes 5 s after it happened), then the custom
// domain or the fastest of the configuration's domains is probed on the guest configuration
// route. Before that, the remote launch notice may open a web page. Races run on the App's
// clock; the attempts that lose keep running and their results are dropped.
#pragma once

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QUrl>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/panel_client.h"
#include "app/account/service_values.h"
#include "app/controller/one_shot.h"

namespace veyra::app::account {

// A valid http or https address with a host: the only kind an opener is handed.
bool isWebAddress(const QUrl& url);

// Opens addresses with the platform's default handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool canOpen(const QUrl& url) const = 0;
  virtual void open(const QUrl& url) = 0;
};

// QDesktopServices.
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool canOpen(const QUrl& url) const override;
  void open(const QUrl& url) override;
};

struct PanelDomainSelectorOptions {
  PanelClient* client = nullptr;
  controller::GlobalState* state = nullptr;  // the proxy decision of the selector's own client
  const ServiceValues* values = nullptr;
  UrlOpener* opener = nullptr;
  controller::Millis linkTimeout{5000};     // each link fetch's transfer
  controller::Millis noticeTimeout{15000};  // the remote notice's transfer
  controller::Millis failureDelay{5000};    // a failed attempt completes this much later
};

// The first of `tasks` to complete; the others keep running.
template <class T>
QCoro::Task<T> firstToComplete(std::vector<QCoro::Task<T>> tasks) {
  auto slot = std::make_shared<controller::OneShot<T>>();
  for (auto& task : tasks)
    [](QCoro::Task<T> t, std::shared_ptr<controller::OneShot<T>> s) -> QCoro::Task<> {
      s->Set(co_await t);
    }(std::move(task), slot);
  auto value = co_await slot->Wait();
  co_return std::move(*value);
}

class PanelDomainSelector {
 public:
  // The process's selector over PanelClient::instance(), the build's values and the desktop.
  static PanelDomainSelector& instance();
  explicit PanelDomainSelector(PanelDomainSelectorOptions options);

  QCoro::Task<std::optional<PanelBootstrapConfig>> selectPanelDomain();
  QCoro::Task<std::optional<PanelGuestConfig>> fetchGuestConfig(QUrl domain);
  QCoro::Task<Result<QUrl>> probePanelDomain(QUrl domain);
  QCoro::Task<Result<PanelBootstrapConfig>> fetchBootstrapConfig(std::string link);
  std::vector<std::string> builtInPanelLinks() const;
  QCoro::Task<std::optional<Json>> fetchRemoteNoticeMap();
  QCoro::Task<> checkRemoteLaunchNotice();

 private:
  PanelDomainSelectorOptions options_;
  std::unique_ptr<QNetworkAccessManager> network_;
};

}  // namespace veyra::app::account
