/*
 * Loads the account's orders, exposes them to QML as list rows and counts down the time left to
 * pay the pending ones. A load fills the model and calls Rebuild, which drops timers of vanished
 * orders and starts one-second timers for pending ones. A tick calls Rebuild again for its own
 * order, or starts a new load once the count has reached zero. The model reads the seconds through
 * a pointer to the state's map, so the state has to announce changes through countdownsChanged.
 */
#include "app/account/qml/order_list_state.h"

#include <QColor>
#include <algorithm>

#include "app/account/qml/order_ports.h"
#include "app/model/enums.h"

namespace veyra::app::account {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Goes through the same code mapping as the status label and colour, so a row cannot read as
// pending in one role and not in another.
bool Pending(const OrderDetail& order) {
  return model::OrderStatusFromCode(order.status) == model::OrderStatus::pending;
}

}  // namespace

int OrderListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent has zero rows.
  return parent.isValid() ? 0 : int(orders_.size());
}

QVariant OrderListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(orders_.size())) return {};
  const OrderDetail& o = orders_[std::size_t(index.row())];
  const auto status = model::Info(model::OrderStatusFromCode(o.status));
  switch (role) {
    case TradeNoRole: return Q(o.tradeNo);
    case PlanNameRole: return o.plan ? Q(o.plan->name) : QStringLiteral("未知套餐");
    case AmountRole: return Q(formatMoney(o.totalAmount));
    case CreatedRole: return Q(formatOrderTime(o.createdAt));
    case StatusLabelRole: return Q(std::string(status.text));
    case StatusColorRole: return QColor::fromRgba(status.color);
    case PendingRole: return Pending(o);
    case CountdownRole: {
      // No text for orders that are not pending. An expired pending order has an entry of 0 and
      // shows "0:00", which differs from having no entry.
      if (!Pending(o) || !remaining) return QString();
      auto it = remaining->find(o.tradeNo);
      return it == remaining->end() ? QString() : Q(formatCountdown(it->second));
    }
    case TrafficRole:
      return o.plan ? QString::number(o.plan->transferEnable) + "GB" : QStringLiteral("-");
    case PaymentRole:
      return Q(formatMoney(o.totalAmount) + " / " +
               std::string(model::Info(model::OrderPeriodFromKey(o.period)).text));
    case PaidRole: return o.paidAt ? Q(formatOrderTime(*o.paidAt)) : QString();
    // An empty optional equals no trade number, so with no open card this is false for every row.
    case ExpandedRole: return expanded_ == o.tradeNo;
  }
  return {};
}

QHash<int, QByteArray> OrderListModel::roleNames() const {
  return {{TradeNoRole, "tradeNo"},     {PlanNameRole, "planName"},
          {AmountRole, "amount"},       {CreatedRole, "created"},
          {StatusLabelRole, "statusLabel"}, {StatusColorRole, "statusColor"},
          {PendingRole, "pending"},     {CountdownRole, "countdown"},
          {TrafficRole, "traffic"},     {PaymentRole, "payment"},
          {PaidRole, "paid"},           {ExpandedRole, "expanded"}};
}

void OrderListModel::reset(std::vector<OrderDetail> orders) {
  beginResetModel();
  // The expanded trade number is kept across the reset, so an open card stays open if its order is
  // in the new list.
  orders_ = std::move(orders);
  endResetModel();
}

void OrderListModel::setExpanded(std::optional<std::string> tradeNo) {
  expanded_ = std::move(tradeNo);
  // The whole range is announced because the card that closes and the one that opens both change.
  // An empty list is skipped, as its last index would be -1.
  if (!orders_.empty()) emit dataChanged(index(0), index(int(orders_.size()) - 1), {ExpandedRole});
}

void OrderListModel::countdownsChanged() {
  if (!orders_.empty())
    emit dataChanged(index(0), index(int(orders_.size()) - 1), {CountdownRole});
}

OrderListState::OrderListState(QObject* parent) : ScreenState(orderClock(), parent) {
  // Set before the first load, so that countdown texts can be found as soon as rows exist.
  model_.remaining = &remaining_;
  loadOrders();
}

OrderListState::~OrderListState() = default;

QString OrderListState::expandedTradeNo() const { return expanded_ ? Q(*expanded_) : QString(); }

void OrderListState::loadOrders() { Load(); }

QCoro::Task<> OrderListState::Load() {
  // Marks this load as the newest. If a second load starts while the first waits, the first
  // resumes holding 1 while the member is 2, and leaves without touching the list.
  const int generation = ++generation_;
  ++loads_;
  // The page may be destroyed during the wait; the guarded pointer then becomes null, and it must
  // be tested before any member is read.
  QPointer<OrderListState> self(this);
  phase_ = "loading";
  emit phaseChanged();
  OrdersAnswer answer = co_await fetchOrders(orderClient());
  if (!self || released() || generation != generation_) co_return;
  if (answer.error) {
    error_ = Q(*answer.error);
    phase_ = "failed";
    model_.reset({});
  } else {
    // An answer with neither an error nor orders is treated as an empty list.
    auto orders = answer.orders.value_or(std::vector<OrderDetail>{});
    phase_ = orders.empty() ? "empty" : "orders";
    model_.reset(std::move(orders));
  }
  // Runs before the signals, so listeners find the countdowns matching the new rows. After a
  // failure the model is empty, and this ends the remaining timers.
  Rebuild();
  emit phaseChanged();
  emit loaded();
}

void OrderListState::Rebuild(const std::string& restart) {
  // Timers of orders no longer listed end.
  for (auto it = timers_.begin(); it != timers_.end();) {
    const auto& orders = model_.orders();
    const bool listed = std::any_of(orders.begin(), orders.end(),
                                    [&](const OrderDetail& o) { return o.tradeNo == it->first; });
    if (listed) {
      ++it;
    } else {
      // The handle lives in the map entry, so the timer is cancelled before the entry is erased.
      cancel(it->second);
      it = timers_.erase(it);
    }
  }
  // Every pending order is recounted, but with a trade number given the others keep their running
  // timers and their own rhythm.
  for (const auto& order : model_.orders())
    if (Pending(order)) StartOrderCountdown(order, restart.empty() || restart == order.tradeNo);
  model_.countdownsChanged();
}

void OrderListState::StartOrderCountdown(const OrderDetail& order, bool restartTimer) {
  // Both times are taken to milliseconds. An order created 570 s ago with a 600 s window has 30000
  // ms left, stored as 30.
  const std::int64_t deadlineMs = (order.createdAt + kOrderPaymentWindowSeconds) * 1000;
  const std::int64_t leftMs = deadlineMs - orderWallMs();
  // Past the deadline there is no timer, hence no reload. Exactly 0 ms left still gets one, and
  // that last tick triggers the reload; afterwards the time is negative, so reloading does not
  // repeat.
  if (leftMs < 0) {
    remaining_[order.tradeNo] = 0;
    return;
  }
  remaining_[order.tradeNo] = leftMs / 1000;
  auto it = timers_.find(order.tradeNo);
  if (it != timers_.end()) {
    if (!restartTimer) return;
    cancel(it->second);
  }
  // The callback needs its own copy, because the order is a reference into the model's rows, which
  // a later load replaces.
  const std::string tradeNo = order.tradeNo;
  const int handle = after(controller::Millis(1000), [this, tradeNo] { CountdownTick(tradeNo); });
  // A zero handle means no timer was set, so it is not recorded and countingDown stays false.
  if (handle) timers_[tradeNo] = handle;
}

void OrderListState::CountdownTick(const std::string& tradeNo) {
  // The timer has just fired, so its handle is spent and must not stay listed as running.
  timers_.erase(tradeNo);
  auto& left = remaining_[tradeNo];
  if (left < 1) {
    loadOrders();
    return;
  }
  // For a pending order Rebuild replaces this value with one taken from the wall clock, so late
  // ticks do not add up to a drift.
  left -= 1;
  Rebuild(tradeNo);
}

void OrderListState::toggle(const QString& tradeNo) {
  const std::string t = tradeNo.toStdString();
  // With no open card the comparison is false and the card opens.
  if (expanded_ == t)
    expanded_.reset();
  else
    expanded_ = t;
  model_.setExpanded(expanded_);
  emit expandedChanged();
}

void OrderListState::copyTradeNo(const QString& tradeNo) {
  orderCopy(tradeNo);
  orderToast(QStringLiteral("已复制到剪贴板"));
}

void OrderListState::cancelAfterConfirm(const QString& tradeNo, const QVariant& answer) {
  // The type is checked first because toBool would also convert numbers and texts; a dismissed
  // dialog hands over an invalid value.
  if (answer.typeId() != QMetaType::Bool || !answer.toBool()) return;
  Cancel(tradeNo.toStdString());
}

// The trade number is taken by value so that the coroutine owns it across the wait; the caller
// passes a temporary.
QCoro::Task<> OrderListState::Cancel(std::string tradeNo) {
  QPointer<OrderListState> self(this);
  const bool cancelled = co_await cancelOrder(orderClient(), tradeNo);
  if (!self || released()) co_return;
  if (!cancelled) {
    orderToast(QStringLiteral("取消订单失败"));
    co_return;
  }
  orderToast(QStringLiteral("订单已取消"));
  // Reloading brings the new status and lets Rebuild settle the timers. A failed cancel leaves the
  // list as it is.
  loadOrders();
}

std::optional<std::int64_t> OrderListState::remainingSeconds(const std::string& tradeNo) const {
  auto it = remaining_.find(tradeNo);
  // Distinguishes an order that has not been counted from one that has run out, which gives 0.
  if (it == remaining_.end()) return std::nullopt;
  return it->second;
}

}  // namespace veyra::app::account
