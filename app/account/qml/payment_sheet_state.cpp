/*
 * Drives the sheet with two load phases and a busy flag. Setting the trade number starts two
 * independent requests; each fills its own member and moves its phase from "loading" to "ready" or
 * "failed", and the getters turn those members into maps for QML. A checkout uses one of the
 * loaded methods, and `paying_` holds off a second one until the reply is in. The coroutines can
 * outlive the object, so each checks after its await that the object still exists and is not
 * released before it touches a member.
 */
#include "app/account/qml/payment_sheet_state.h"

#include <QPointer>
#include <QUrl>

#include "app/account/panel_discovery.h"
#include "app/account/qml/order_ports.h"

namespace veyra::app::account {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

PaymentSheetState::PaymentSheetState(QObject* parent) : ScreenState(orderClock(), parent) {}

PaymentSheetState::~PaymentSheetState() = default;

void PaymentSheetState::setTradeNo(const QString& tradeNo) {
  // An empty number is ignored without using up the one assignment; after a real one, later values
  // have no effect.
  if (!tradeNo_.isEmpty() || tradeNo.isEmpty()) return;
  tradeNo_ = tradeNo;
  emit tradeNoChanged();
  // Neither request is awaited here, so a slow or failed one does not hold up the other or the
  // polling.
  LoadMethods();
  LoadOrder();
  orderPolling().startStatusPolling(tradeNo.toStdString());
}

QCoro::Task<> PaymentSheetState::LoadOrder() {
  QPointer<PaymentSheetState> self(this);
  auto order = co_await fetchOrderDetail(orderClient(), tradeNo_.toStdString());
  if (!self || released()) co_return;
  order_ = std::move(order);
  orderPhase_ = order_ ? "ready" : "failed";
  emit orderChanged();
}

QCoro::Task<> PaymentSheetState::LoadMethods() {
  QPointer<PaymentSheetState> self(this);
  auto methods = co_await fetchPaymentMethods(orderClient());
  if (!self || released()) co_return;
  // A failed fetch becomes an empty list, so the sheet shows "failed" both for an error and for a
  // panel that offers no method.
  methods_ = methods.value_or(std::vector<PaymentMethodInfo>{});
  methodsPhase_ = methods_.empty() ? "failed" : "ready";
  emit methodsChanged();
}

QVariantMap PaymentSheetState::summary() const {
  if (!order_) return {};
  const OrderDetail& o = *order_;
  // A missing, zero or negative deduction gives an empty text, which hides its row; only an amount
  // above 0 is formatted, with a minus prefix.
  auto deduction = [](const std::optional<std::int64_t>& amount) {
    return amount && *amount > 0 ? Q(formatMoney(*amount, "-")) : QString();
  };
  return {{"tradeNo", Q(o.tradeNo)},
          {"planName", o.plan ? Q(o.plan->name) : QStringLiteral("未知商品")},
          {"price", Q(formatMoney(priceBeforeDeductions(o)))},
          {"discount", deduction(o.discountAmount)},
          {"balance", deduction(o.balanceAmount)},
          {"toPay", Q(formatMoney(o.totalAmount))},
          {"line", Q(periodTypeLine(o))}};
}

QVariantList PaymentSheetState::methods() const {
  QVariantList out;
  for (const auto& m : methods_)
    out.push_back(QVariantMap{{"id", qint64(m.id)},
                              {"name", Q(m.name)},
                              {"fee", Q(feeLine(m.handlingFeePercent))},
                              {"icon", Q(paymentIconKind(m.name))}});
  return out;
}

void PaymentSheetState::pay(int index) {
  // QML supplies the index, so it is checked against the loaded list; with 3 methods, 0 to 2 pass.
  // A tap during a running checkout is dropped.
  if (index < 0 || index >= int(methods_.size()) || paying_) return;
  Pay(methods_[std::size_t(index)]);
}

// Takes the method by value because the coroutine runs on after `pay` has returned and must not
// depend on an element of `methods_`.
QCoro::Task<> PaymentSheetState::Pay(PaymentMethodInfo method) {
  QPointer<PaymentSheetState> self(this);
  paying_ = true;
  emit payingChanged();
  auto result = (co_await checkoutOrder(orderClient(), tradeNo_.toStdString(), method.id)).value;
  if (!self || released()) co_return;
  paying_ = false;
  emit payingChanged();
  std::optional<std::string> failure;
  if (!result) {
    failure = result.error().Message();
  } else if (!*result) {
    // The call succeeded but brought no object: the sheet closes without a toast.
    emit closeRequested();
  } else {
    const Json& r = **result;
    // A reply without "type" gives a null value here, which is neither settled nor an address and
    // so is handled as a payment code.
    const Json type = r.contains("type") ? r["type"] : Json();
    const bool settled = type.is_number() && type.get<double>() == -1;
    const bool address = type.is_number() && type.get<double>() == 1;
    if (settled) {
      orderToast(QStringLiteral("支付成功"));
      emit closeRequested();
    } else if (!r.contains("data") || !r["data"].is_string()) {
      failure = "\"data\" is not a text";
    } else {
      // Only web addresses go to the default handler; anything else counts as unopenable.
      const QUrl url(Q(r["data"].get<std::string>()), QUrl::StrictMode);
      UrlOpener& opener = orderOpener();
      // The order matters: the opener is asked only about URLs that passed the web address test.
      // `address` merely picks the failure text.
      if (!isWebAddress(url) || !opener.canOpen(url)) {
        failure = address ? "无法打开支付链接" : "无法处理支付二维码";
      } else {
        opener.open(url);
        emit closeRequested();
      }
    }
  }
  if (failure) orderToast(QStringLiteral("支付失败：") + Q(*failure));
  // Sent after success and failure alike, but not when the object was gone or released during the
  // await.
  emit payFinished();
}

}  // namespace veyra::app::account
