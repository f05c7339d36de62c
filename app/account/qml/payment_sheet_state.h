// The payment sheet's view-model for one trade number: the order summary and the payment
// methods, both requested when the trade number is set (which also starts the order's status
// polling), and the checkout with a method: a settled order closes the sheet with a toast; a
// payment address or payment code is handed to the URL opener when it is an http or https
// address, else the sheet stays open with the failure toast.
#pragma once

#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QVariantList>
#include <optional>
#include <vector>

#include "app/account/orders.h"
#include "app/screens/widgets/screen_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::account {

class PaymentSheetState : public screens::ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString tradeNo READ tradeNo WRITE setTradeNo NOTIFY tradeNoChanged)
  Q_PROPERTY(QString orderPhase READ orderPhase NOTIFY orderChanged)
  Q_PROPERTY(QVariantMap summary READ summary NOTIFY orderChanged)
  Q_PROPERTY(QString methodsPhase READ methodsPhase NOTIFY methodsChanged)
  Q_PROPERTY(QVariantList methods READ methods NOTIFY methodsChanged)
  Q_PROPERTY(bool paying READ paying NOTIFY payingChanged)

 public:
  explicit PaymentSheetState(QObject* parent = nullptr);
  ~PaymentSheetState() override;

  QString tradeNo() const { return tradeNo_; }
  // Set once: starts the two requests and the polling.
  void setTradeNo(const QString& tradeNo);
  // "loading", "failed" or "ready".
  QString orderPhase() const { return orderPhase_; }
  QString methodsPhase() const { return methodsPhase_; }
  // tradeNo, planName, price, discount, balance (texts, empty when not shown), toPay, line.
  QVariantMap summary() const;
  // {id, name, fee (empty: no fee line), icon ("alipay", "wechat", "stripe", "wallet")}.
  QVariantList methods() const;
  bool paying() const { return paying_; }

  // payWithMethod for the method at `index` of `methods`.
  Q_INVOKABLE void pay(int index);

 signals:
  void tradeNoChanged();
  void orderChanged();
  void methodsChanged();
  void payingChanged();
  // The sheet is to close.
  void closeRequested();
  // A checkout ended (tests wait for it).
  void payFinished();

 private:
  QCoro::Task<> LoadOrder();
  QCoro::Task<> LoadMethods();
  QCoro::Task<> Pay(PaymentMethodInfo method);

  QString tradeNo_;
  QString orderPhase_ = "loading";
  QString methodsPhase_ = "loading";
  std::optional<OrderDetail> order_;
  std::vector<PaymentMethodInfo> methods_;
  bool paying_ = false;
};

}  // namespace veyra::app::account
