// The panel's orders: the order and payment-method records, their texts (money, times,
// countdowns, fees), and the six order requests of the client.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/account/json_fields.h"
#include "app/account/panel_records.h"

namespace veyra::app::account {

class PanelClient;

// The payment window of a pending order, from its creation.
inline constexpr std::int64_t kOrderPaymentWindowSeconds = 600;

// An integer of an order value: an integer; a text spelling one (decimal with a sign, or hex
// behind 0x, white space around); a real number rounded half away from zero. Else none.
std::optional<std::int64_t> readOrderInteger(const Json& value);

struct OrderDetail {
  std::int64_t type = 0;
  std::string period = "month_price";
  std::string tradeNo;
  std::int64_t totalAmount = 0;  // hundredths
  std::optional<std::int64_t> discountAmount;
  std::optional<std::int64_t> balanceAmount;
  std::int64_t status = 0;
  std::optional<std::int64_t> paidAt;  // Unix seconds
  std::int64_t createdAt = 0;          // Unix seconds
  std::optional<PanelPlan> plan;
  bool operator==(const OrderDetail&) const = default;
};

// Writes a "Warning: Required field ..." console line per unreadable required integer; an
// unreadable order writes "Error parsing OrderDetail: " and "JSON data: " lines and fails.
Result<OrderDetail> readOrderDetail(const Json& value);

struct PaymentMethodInfo {
  std::int64_t id = 0;
  std::string name;
  std::optional<double> handlingFeePercent;
  bool operator==(const PaymentMethodInfo&) const = default;
};
Result<PaymentMethodInfo> readPaymentMethodInfo(const Json& value);

// "¥" + hundredths / 100 with two decimals; `sign` goes before the "¥".
std::string formatMoney(std::int64_t hundredths, std::string_view sign = "");
// Local "YYYY-MM-DD hh:mm:ss" of Unix seconds.
std::string formatOrderTime(std::int64_t seconds);
// Whole minutes, ":" and two-digit seconds; a negative span reads as 0.
std::string formatCountdown(std::int64_t seconds);
// The shortest decimal that reads back as `percent`, with at least one fraction digit.
std::string formatFeePercent(double percent);
// "手续费 1.5%" for a present fee above 0, else "".
std::string feeLine(const std::optional<double>& percent);
// "月付 · 新购" of an order.
std::string periodTypeLine(const OrderDetail& order);
// The order's price before its discount and balance deductions.
std::int64_t priceBeforeDeductions(const OrderDetail& order);

// The kind of payment icon by the method's name: "alipay", "wechat", "stripe" or "wallet".
std::string paymentIconKind(std::string_view name);

// What the order list's request gives: the orders, none (not signed in), or the failure text.
struct OrdersAnswer {
  std::optional<std::vector<OrderDetail>> orders;
  std::optional<std::string> error;
};

// GET user/order/fetch. Failures write "Get orders error: " lines.
QCoro::Task<OrdersAnswer> fetchOrders(PanelClient& client);
// POST user/order/cancel: the answer's boolean; false when not signed in or on a failure.
QCoro::Task<bool> cancelOrder(PanelClient& client, std::string tradeNo);
// GET user/order/detail; none when not signed in, refused or unreadable.
QCoro::Task<std::optional<OrderDetail>> fetchOrderDetail(PanelClient& client, std::string tradeNo);
// GET user/order/check: the status number; none when not signed in or on a failure.
QCoro::Task<std::optional<std::int64_t>> checkOrder(PanelClient& client, std::string tradeNo);
// GET user/order/getPaymentMethod; none when not signed in or on a failure.
QCoro::Task<std::optional<std::vector<PaymentMethodInfo>>> fetchPaymentMethods(
    PanelClient& client);
// POST user/order/checkout: the result object ({"type", "data"}), none when not signed in, or
// the failure text (the panel's message or "支付失败"). In a struct: GCC 12 cannot co_await a
// QCoro task of a std::expected (libstdc++'s operator== recurses through QCoro's handle check).
struct CheckoutAnswer {
  Result<std::optional<Json>> value;
};
QCoro::Task<CheckoutAnswer> checkoutOrder(PanelClient& client, std::string tradeNo,
                                          std::int64_t methodId);

}  // namespace veyra::app::account
