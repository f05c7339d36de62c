// A canned service panel on loopback and the order pages' ports pointed at it, for Qt Quick
// tests and scenes: answers per route, the requests as they came, and what the pages toasted,
// copied and opened.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <map>
#include <memory>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::controller {
class GlobalState;
}

namespace veyra::app::account {

class PanelClient;
class StatusPolling;
class FixtureOpener;

class OrderPagesFixture : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList requests READ requests NOTIFY changed)
  Q_PROPERTY(QStringList toasts READ toasts NOTIFY changed)
  Q_PROPERTY(QStringList opened READ opened NOTIFY changed)
  Q_PROPERTY(QString clipboard READ clipboard NOTIFY changed)
  Q_PROPERTY(int subscriptionChecks READ subscriptionChecks NOTIFY changed)
  // The wall clock the pages read, in milliseconds; 0: the real one.
  Q_PROPERTY(double wallMs MEMBER wallMs_)
  Q_PROPERTY(bool signedIn MEMBER signedIn_)

 public:
  explicit OrderPagesFixture(QObject* parent = nullptr);
  ~OrderPagesFixture() override;

  // The answer of a route ("user/order/fetch"): a JSON body and its status.
  Q_INVOKABLE void answer(const QString& route, const QJSValue& body, int status = 200);
  // Points the order pages at this panel (call before making a page).
  Q_INVOKABLE void install();
  Q_INVOKABLE void clear();

  QStringList requests() const { return requests_; }
  QStringList toasts() const { return toasts_; }
  QStringList opened() const;
  QString clipboard() const { return clipboard_; }
  int subscriptionChecks() const { return subscriptionChecks_; }

 signals:
  void changed();

 private:
  void Serve(QTcpSocket* socket);

  QTcpServer server_;
  std::map<QString, std::pair<int, QByteArray>> answers_;
  QStringList requests_, toasts_;
  QString clipboard_;
  int subscriptionChecks_ = 0;
  double wallMs_ = 0;
  bool signedIn_ = true;
  std::unique_ptr<controller::GlobalState> state_;
  std::unique_ptr<PanelClient> client_;
  std::unique_ptr<StatusPolling> polling_;
  std::unique_ptr<FixtureOpener> opener_;
  struct Stores;
  std::unique_ptr<Stores> stores_;
};

}  // namespace veyra::app::account
