/*
 * Requests the user's orders and payment methods from the panel, reads the answers and formats
 * them for display. The requests go through Ask, where AnswerOf sorts a reply into an error, an
 * empty body or a status with a JSON object; the calling function then judges the status and the
 * shape of "data". Each request function first checks the sign-in and returns without sending when
 * there is none. Failures come back as values, so a caller needs no exception handling for a bad
 * answer.
 */
#include "app/account/orders.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/account/console.h"
#include "app/account/panel_client.h"
#include "app/model/enums.h"

namespace veyra::app::account {
namespace {

// The result is a view into the caller's text and lives no longer than that text. Input of nothing
// but blanks gives an empty view.
std::string_view Trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(b, e - b + 1);
}

// Reads the whole text as a signed 64-bit number, decimal or hexadecimal after 0x, with blanks
// around it and one sign in front. " -0x10 " is trimmed, loses its sign and prefix, and gives -16;
// "12a" gives none because a character is left over.
std::optional<std::int64_t> IntegerOfText(std::string_view text) {
  text = Trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The size must exceed 2, so a bare "0x" stays decimal and is refused below at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The magnitude is unsigned, and from_chars takes no sign for such a type, so "--5" fails here.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  const std::uint64_t limit = std::uint64_t(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  // The subtraction is done unsigned because the magnitude of the lowest value does not fit a
  // signed number.
  return negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
}

std::optional<double> RealOfText(std::string_view text) {
  // strtod needs a terminated text, which a view does not promise.
  const std::string t(Trimmed(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // Anything left after the number, as in "2.5%", refuses the whole text.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// An answer with its status and JSON object; none for an empty body.
struct Answer {
  int status = 0;
  Json body;
  // An absent "data" reads as JSON null, so callers need only test the type. Otherwise the
  // reference points into body, and the Answer must outlive it.
  const Json& data() const {
    static const Json null;
    auto it = body.find("data");
    return it == body.end() ? null : *it;
  }
  // The body's "message": none when absent or null, an error when not a text.
  Result<std::optional<std::string>> message() const {
    auto it = body.find("message");
    if (it == body.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Unexpected("\"message\" is not a text");
    return std::optional<std::string>(it->get<std::string>());
  }
};

// A reply without a status is a transport failure, and an empty body is a success that holds
// nothing. The status number is not judged here, so a 500 with a JSON object still arrives as an
// Answer.
Result<std::optional<Answer>> AnswerOf(const PanelReply& reply) {
  if (!reply.status) return Unexpected(reply.transportError);
  if (reply.body.isEmpty()) return std::optional<Answer>();
  auto body = answerObject(reply);
  if (!body) return Unexpected(body.error());
  return std::optional<Answer>(Answer{*reply.status, std::move(*body)});
}

// The client is held by reference across the wait and must outlive the request.
QCoro::Task<Result<std::optional<Answer>>> Ask(PanelClient& client, QByteArray method,
                                                QUrl url, std::optional<Json> body = {}) {
  PanelReply reply = co_await client.send(std::move(method), std::move(url), std::move(body), true);
  co_return AnswerOf(reply);
}

}  // namespace

// Reads a number leniently: whole numbers as they are, reals rounded, texts through IntegerOfText.
// Null, booleans, lists and objects give none.
std::optional<std::int64_t> readOrderInteger(const Json& value) {
  // Unsigned values are tested first because is_number_integer holds for them too; without this
  // branch, 2^63 and above would turn negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::round(value.get<double>());  // halves away from zero
    // Casting a real outside the 64-bit range is undefined. 2^63 is about 9.223e18, so this limit
    // keeps the cast within range.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return std::int64_t(d);
  }
  if (value.is_string()) return IntegerOfText(value.get<std::string>());
  return std::nullopt;
}

// Reads an order and collects the field errors in f, which is asked once at the end. The numbers
// are treated more leniently than the structure: a missing or unreadable one does not fail the
// order.
Result<OrderDetail> readOrderDetail(const Json& value) {
  JsonFields f(value, "order");
  OrderDetail o;
  auto integer = [&](std::string_view key) { return readOrderInteger(f.any(key)); };
  // Despite the name, a bad value only writes a warning and counts as 0.
  auto required = [&](std::string_view key, std::string_view field) {
    auto v = integer(key);
    if (!v)
      consoleLine("Warning: Required field " + std::string(field) + " is null or invalid: " +
                  textForm(f.any(key)));
    return v.value_or(0);
  };
  o.type = required("type", "type");
  // An order without a period counts as monthly, so that periodTypeLine has a key to look up.
  o.period = f.text("period").value_or("month_price");
  o.tradeNo = f.text("trade_no").value_or("");
  o.totalAmount = required("total_amount", "totalAmount");
  o.discountAmount = integer("discount_amount");
  o.balanceAmount = integer("balance_amount");
  o.status = required("status", "status");
  o.paidAt = integer("paid_at");
  o.createdAt = required("created_at", "createdAt");
  // These four are read for their warnings alone; the values are dropped.
  required("plan_id", "planId");
  required("commission_status", "commissionStatus");
  required("commission_balance", "commissionBalance");
  required("updated_at", "updatedAt");
  f.text("callback_no");
  const Json& surplus = f.any("surplus_order_ids");
  if (!surplus.is_null() && !surplus.is_array()) f.fail("\"surplus_order_ids\" is not a list");
  // An order may come without a plan, but one whose plan cannot be read fails as a whole.
  if (const Json* plan = f.object("plan")) {
    auto read = readPanelPlan(*plan);
    if (!read)
      f.fail(read.error().Message());
    else
      o.plan = std::move(*read);
  }
  if (!f.ok()) {
    consoleLine("Error parsing OrderDetail: " + f.error().Message());
    consoleLine("JSON data: " + value.dump());
    return Unexpected(f.error());
  }
  return o;
}

Result<PaymentMethodInfo> readPaymentMethodInfo(const Json& value) {
  JsonFields f(value, "payment method");
  PaymentMethodInfo m;
  m.id = f.requiredWhole("id");
  m.name = f.requiredText("name");
  // The fee may come as a number or as a text. Another type or an unreadable text leaves it unset
  // without failing the method, and feeLine then gives an empty line.
  const Json& fee = f.any("handling_fee_percent");
  if (fee.is_number())
    m.handlingFeePercent = fee.get<double>();
  else if (fee.is_string())
    m.handlingFeePercent = RealOfText(fee.get<std::string>());
  f.requiredText("payment");
  f.text("icon");
  f.whole("handling_fee_fixed");
  if (!f.ok()) return Unexpected(f.error());
  return m;
}

// The minus goes before the given sign and the currency: -1234 with an empty sign gives "-¥12.34",
// and 500 with "+" gives "+¥5.00".
std::string formatMoney(std::int64_t hundredths, std::string_view sign) {
  const bool negative = hundredths < 0;
  // Negated in unsigned arithmetic, because the lowest 64-bit value has no positive counterpart.
  const std::uint64_t magnitude =
      negative ? 0 - std::uint64_t(hundredths) : std::uint64_t(hundredths);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%.*s¥%llu.%02llu", negative ? "-" : "", int(sign.size()),
                sign.data(), static_cast<unsigned long long>(magnitude / 100),
                static_cast<unsigned long long>(magnitude % 100));
  return buf;
}

// Shows epoch seconds in the computer's own time zone. The tm fields count years from 1900 and
// months from 0, hence the additions.
std::string formatOrderTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

// Minutes are not split into hours: 125 gives "2:05" and 3600 gives "60:00". A time already past
// shows "0:00".
std::string formatCountdown(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return buf;
}

// to_chars gives the shortest digits that read back as the same number, so 2.5 stays "2.5", while
// 3 comes out as "3" and gets its ".0" below. Fixed notation can need more than 300 characters for
// extreme values, hence the large buffer.
std::string formatFeePercent(double percent) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, percent, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string feeLine(const std::optional<double>& percent) {
  // Written as a negated comparison so that NaN, like zero and negative fees, gives no line.
  if (!percent || !(*percent > 0)) return "";
  return "手续费 " + formatFeePercent(*percent) + "%";
}

std::string periodTypeLine(const OrderDetail& order) {
  return std::string(model::Info(model::OrderPeriodFromKey(order.period)).text) + " · " +
         std::string(model::Info(model::OrderTypeFromCode(order.type)).text);
}

// Adds the deductions back on: 800 still to pay after a discount of 150 and 50 from the balance
// gives 1000. An unset deduction counts as 0.
std::int64_t priceBeforeDeductions(const OrderDetail& order) {
  return order.totalAmount + order.discountAmount.value_or(0) + order.balanceAmount.value_or(0);
}

// Compares the whole name without regard to case: "WeChatPay" gives "wechat", while "Alipay HK"
// matches nothing and gives "wallet".
std::string paymentIconKind(std::string_view name) {
  std::string lower(name);
  // tolower is undefined for negative values, which a plain char of non-ASCII text can hold; the
  // cast prevents that.
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kinds[] = {
      {"alipay", "alipay"}, {"wechat", "wechat"}, {"wechatpay", "wechat"}, {"stripe", "stripe"}};
  for (const auto& [match, kind] : kinds)
    if (lower == match) return std::string(kind);
  return "wallet";
}

// The list is all or nothing: the orders gather in a local vector that moves into the answer only
// after the last one was read, so one bad element leaves an error and no partial list.
QCoro::Task<OrdersAnswer> fetchOrders(PanelClient& client) {
  OrdersAnswer out;
  if (!client.signedIn()) co_return out;
  const QUrl url = client.routeUrl({"user", "order", "fetch"});
  auto answer = co_await Ask(client, "GET", url);
  auto failed = [&](std::string error) {
    consoleLine("Get orders error: " + error);
    out.error = std::move(error);
    return out;
  };
  if (!answer) co_return failed(answer.error().Message());
  if (!*answer) co_return failed("获取订单列表失败");
  const Answer& a = **answer;
  if (a.status != 200) {
    auto message = a.message();
    // The panel's own message is used only when it is a text; absent, null or of another type, it
    // gives way to the fixed one.
    co_return failed(message && *message ? **message : "获取订单列表失败");
  }
  const Json& data = a.data();
  if (!data.is_array()) co_return failed("\"data\" is not a list");
  std::vector<OrderDetail> orders;
  for (const auto& element : data) {
    if (!element.is_object()) co_return failed("订单数据格式错误");
    auto order = readOrderDetail(element);
    if (!order) co_return failed(order.error().Message());
    orders.push_back(std::move(*order));
  }
  out.orders = std::move(orders);
  co_return out;
}

// True only when the panel answers 200 with "data" true.
QCoro::Task<bool> cancelOrder(PanelClient& client, std::string tradeNo) {
  if (!client.signedIn()) co_return false;
  const QUrl url = client.routeUrl({"user", "order", "cancel"});
  // The body is built before the co_await: GCC 12 cannot keep a braced list of string
  // literals in a coroutine frame.
  Json body{{"trade_no", tradeNo}};
  auto answer = co_await Ask(client, "POST", url, std::move(body));
  std::optional<std::string> error;
  if (!answer) {
    error = answer.error().Message();
  } else if (*answer && (*answer)->status == 200) {
    const Json& data = (*answer)->data();
    if (data.is_boolean()) co_return data.get<bool>();
    // Null data, an empty body or another status ends in false without a console line; a transport
    // failure or data of another type is logged.
    if (!data.is_null()) error = "\"data\" is not a bool";
  }
  if (error) consoleLine("Cancel order error: " + *error);
  co_return false;
}

QCoro::Task<std::optional<OrderDetail>> fetchOrderDetail(PanelClient& client,
                                                         std::string tradeNo) {
  if (!client.signedIn()) co_return std::nullopt;
  const QUrl url =
      client.routeUrl({"user", "order", "detail"}, {{"trade_no", QString::fromStdString(tradeNo)}});
  auto answer = co_await Ask(client, "GET", url);
  // Starts out as an error only to have a value; both branches that go on replace it.
  Result<OrderDetail> order = Unexpected("no answer");
  if (!answer) {
    order = Unexpected(answer.error());
  } else if (*answer && (*answer)->status == 200) {
    const Json& data = (*answer)->data();
    order = data.is_object() ? readOrderDetail(data) : Unexpected("\"data\" is not an object");
  } else {
    co_return std::nullopt;
  }
  if (order) co_return std::move(*order);
  consoleLine("Get order detail error: " + order.error().Message());
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::int64_t>> checkOrder(PanelClient& client, std::string tradeNo) {
  if (!client.signedIn()) co_return std::nullopt;
  const QUrl url =
      client.routeUrl({"user", "order", "check"}, {{"trade_no", QString::fromStdString(tradeNo)}});
  auto answer = co_await Ask(client, "GET", url);
  std::string error;
  if (!answer) {
    error = answer.error().Message();
  } else if (!*answer || (*answer)->status != 200) {
    co_return std::nullopt;
  } else {
    const Json& data = (*answer)->data();
    // is_number_integer also holds for unsigned values. Without the range test, a number of 2^63
    // or more would turn negative, and orderCountsAsPaid takes a negative status as paid.
    if (data.is_number_integer() &&
        !(data.is_number_unsigned() && data.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
      co_return data.get<std::int64_t>();
    error = "\"data\" is not a whole number";
  }
  consoleLine("Check order error: " + error);
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::vector<PaymentMethodInfo>>> fetchPaymentMethods(
    PanelClient& client) {
  if (!client.signedIn()) co_return std::nullopt;
  const QUrl url = client.routeUrl({"user", "order", "getPaymentMethod"});
  auto answer = co_await Ask(client, "GET", url);
  auto failed = [](const std::string& error) {
    consoleLine("Get payment method error: " + error);
    return std::optional<std::vector<PaymentMethodInfo>>();
  };
  if (!answer) co_return failed(answer.error().Message());
  if (!*answer || (*answer)->status != 200) co_return std::nullopt;
  std::vector<PaymentMethodInfo> methods;
  const Json& data = (*answer)->data();
  // A 200 without a list means no methods, which differs from the none returned for failures.
  if (!data.is_array()) co_return methods;
  for (const auto& element : data) {
    if (!element.is_object()) co_return failed("payment method is not an object");
    auto method = readPaymentMethodInfo(element);
    if (!method) co_return failed(method.error().Message());
    methods.push_back(std::move(*method));
  }
  co_return methods;
}

// Brings the panel's different answers into one form with "type" and "data". An object passes
// unchanged, a text becomes type 0 with the text as its data, and true or -1 becomes type -1 with
// "success".
QCoro::Task<CheckoutAnswer> checkoutOrder(PanelClient& client, std::string tradeNo,
                                          std::int64_t methodId) {
  // Without a sign-in the result is a success that holds no value, so a caller can tell it from a
  // failed checkout.
  if (!client.signedIn()) co_return CheckoutAnswer{std::optional<Json>()};
  const QUrl url = client.routeUrl({"user", "order", "checkout"},
                                   {{"trade_no", QString::fromStdString(tradeNo)},
                                    {"method", QString::number(methodId)}});
  Json body{{"method", methodId}, {"trade_no", tradeNo}};
  auto answer = co_await Ask(client, "POST", url, std::move(body));
  auto failed = [](const std::string& error) -> Result<std::optional<Json>> {
    consoleLine("Checkout error: " + error);
    return Unexpected(error);
  };
  if (!answer) co_return CheckoutAnswer{failed(answer.error().Message())};
  if (!*answer) co_return CheckoutAnswer{failed("支付失败")};
  const Answer& a = **answer;
  if (a.status == 200) {
    const Json& data = a.data();
    if (data.is_object()) co_return CheckoutAnswer{std::optional<Json>(data)};
    if (data.is_string())
      co_return CheckoutAnswer{std::optional<Json>(Json{{"type", 0}, {"data", data}})};
    // The type is tested before each get, which would throw on another type.
    if ((data.is_boolean() && data.get<bool>()) || (data.is_number() && data.get<double>() == -1))
      co_return CheckoutAnswer{std::optional<Json>(Json{{"type", -1}, {"data", "success"}})};
  }
  // Other statuses arrive here, and so does a 200 whose data has none of the shapes above, such as
  // false. The panel's message then becomes the error, with the fixed text when there is none.
  auto message = a.message();
  if (!message) co_return CheckoutAnswer{failed(message.error().Message())};
  co_return CheckoutAnswer{failed(message->value_or("支付失败"))};
}

}  // namespace veyra::app::account
