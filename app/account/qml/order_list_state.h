// The order list page's view-model: the orders request's state, one row per order (a list
// model), the one expanded card, and the payment-window countdowns of pending orders: one 1 s
// timer per trade number on the App's clock, following the wall clock; at 0:00 the list is
// loaded again once.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QVariant>
#include <map>
#include <optional>
#include <vector>

#include "app/account/orders.h"
#include "app/screens/widgets/screen_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::account {

class OrderListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    TradeNoRole = Qt::UserRole + 1,
    PlanNameRole,
    AmountRole,
    CreatedRole,
    StatusLabelRole,
    StatusColorRole,
    PendingRole,
    CountdownRole,
    TrafficRole,
    PaymentRole,
    PaidRole,
    ExpandedRole,
  };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void reset(std::vector<OrderDetail> orders);
  const std::vector<OrderDetail>& orders() const { return orders_; }
  void setExpanded(std::optional<std::string> tradeNo);
  // The countdown texts changed.
  void countdownsChanged();
  std::map<std::string, std::int64_t>* remaining = nullptr;

 private:
  std::vector<OrderDetail> orders_;
  std::optional<std::string> expanded_;
};

class OrderListState : public screens::ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY phaseChanged)
  Q_PROPERTY(QAbstractListModel* orders READ orders CONSTANT)
  Q_PROPERTY(QString expandedTradeNo READ expandedTradeNo NOTIFY expandedChanged)

 public:
  explicit OrderListState(QObject* parent = nullptr);
  ~OrderListState() override;

  // "loading", "failed", "empty" or "orders".
  QString phase() const { return phase_; }
  QString errorText() const { return error_; }
  QAbstractListModel* orders() { return &model_; }
  QString expandedTradeNo() const;

  Q_INVOKABLE void loadOrders();
  // Opens the card, or closes it when it is the open one.
  Q_INVOKABLE void toggle(const QString& tradeNo);
  Q_INVOKABLE void copyTradeNo(const QString& tradeNo);
  // The cancel dialog's answer: only true cancels.
  Q_INVOKABLE void cancelAfterConfirm(const QString& tradeNo, const QVariant& answer);

  // What tests look at.
  std::optional<std::int64_t> remainingSeconds(const std::string& tradeNo) const;
  bool countingDown(const std::string& tradeNo) const { return timers_.count(tradeNo) != 0; }
  int loads() const { return loads_; }
  OrderListModel& model() { return model_; }

 signals:
  void phaseChanged();
  void expandedChanged();
  void loaded();

 private:
  // Recounts every pending order's seconds from the wall clock; timers (re)start for all
  // (`restart` empty) or for that trade number and for orders without one.
  void Rebuild(const std::string& restart = {});
  void StartOrderCountdown(const OrderDetail& order, bool restartTimer);
  void CountdownTick(const std::string& tradeNo);
  QCoro::Task<> Load();
  QCoro::Task<> Cancel(std::string tradeNo);

  OrderListModel model_;
  QString phase_ = "loading";
  QString error_;
  std::optional<std::string> expanded_;
  std::map<std::string, int> timers_;
  std::map<std::string, std::int64_t> remaining_;
  int generation_ = 0;
  int loads_ = 0;
};

}  // namespace veyra::app::account
