/*
 * Checks the order readers, the text helpers and the six panel requests of orders.h. The first
 * tests pass JSON straight to a reader or formatter, mostly built by Order() with one or two keys
 * changed. The OrdersOverFake tests script an answer for a route into the fake panel, run a client
 * call to its end through Finish, and compare the value, the console text or the raw request.
 * Captured must be started before the call whose output is examined, and stopped to get the text.
 */
#include "app/account/orders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/account/test_fixture.h"

namespace veyra::app::account {
namespace {

using testing::Captured;

// The task's value (it must end).
template <class T>
T Finish(QCoro::Task<T> task) {
  // Await hands back an optional. When it is empty the expectation fails, and a default T is
  // returned so that the test carries on instead of reading an absent value; T must therefore be
  // default constructible.
  auto out = testing::Await(std::move(task));
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : T{};
}

// A pending monthly order that reads without warnings. Keys in `extra` replace the same keys here
// and leave the others, so Order({{"trade_no", "T2"}}) differs only in its number. There is no
// "period" or "plan" key, which lets tests see the defaults for both.
Json Order(Json extra = Json::object()) {
  Json o = {{"trade_no", "T1"},     {"type", 1},          {"total_amount", 1990},
            {"status", 0},          {"created_at", 1700000000}, {"plan_id", 1},
            {"commission_status", 0}, {"commission_balance", 0}, {"updated_at", 1700000000}};
  o.update(extra);
  return o;
}

// Halves round away from zero: 1990.5 gives 1991 and -2.5 gives -3. A real number is accepted but
// a text spelling one is not, so "12.5" gives none. The twenty-digit text is beyond 64 bits and
// gives none rather than a clamped value.
TEST(ReadOrderInteger, IntegersTextsAndRealsReadOtherValuesGiveNone) {
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {1990, 1990},     {"1990", 1990},     {" 12 ", 12},       {"-3", -3},
      {"0x10", 16},     {"+7", 7},          {1990.5, 1991},     {-2.5, -3},
      {2.4, 2},         {"12.5", std::nullopt}, {true, std::nullopt}, {Json::array(), std::nullopt},
      {Json(), std::nullopt}, {"", std::nullopt}, {"0x", std::nullopt}, {"12a", std::nullopt},
      {"99999999999999999999", std::nullopt}, {Json::object(), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(readOrderInteger(value), expected);
  }
}

TEST(ReadOrderDetail, RequiredIntegersWarnAndReadAsZeroAmountsToTheCent) {
  Captured captured;
  Json o = Order({{"total_amount", "12.5"}});
  // Order() always fills in "status", so it has to be removed to test an absent key; the warning
  // then prints its value as null.
  o.erase("status");
  auto order = readOrderDetail(o);
  const std::string out = captured.Stop();
  ASSERT_TRUE(order) << order.error().Message();
  EXPECT_EQ(order->totalAmount, 0);
  EXPECT_EQ(order->status, 0);
  EXPECT_NE(out.find("Warning: Required field totalAmount is null or invalid: 12.5\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Warning: Required field status is null or invalid: null\n"),
            std::string::npos);
  // An absent period falls back to the monthly one, and a "plan_id" without a "plan" object leaves
  // the plan empty.
  EXPECT_EQ(order->period, "month_price");
  EXPECT_FALSE(order->plan);

  // Rounding happens on reading, before the division by 100: 1990.5 hundredths become 1991, shown
  // as ¥19.91.
  const std::pair<Json, const char*> money[] = {{5, "¥0.05"}, {"1990", "¥19.90"}, {1990.5, "¥19.91"}};
  for (const auto& [amount, text] : money) {
    auto read = readOrderDetail(Order({{"total_amount", amount}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(formatMoney(read->totalAmount), text);
  }
  EXPECT_EQ(formatMoney(200, "-"), "-¥2.00");
}

// Unlike an unreadable required integer, which only warns and reads as 0, a wrong kind in one of
// these keys fails the whole order. That includes "surplus_order_ids" and "callback_no", which
// OrderDetail does not keep.
TEST(ReadOrderDetail, AValueOfTheWrongKindMakesTheOrderUnreadable) {
  const Json cases[] = {
      {{"trade_no", 123}},
      {{"plan", Json::array()}},
      {{"surplus_order_ids", 1}},
      {{"period", 1}},
      {{"callback_no", 5}},
      {{"plan", {{"id", 1}}}},  // the plan reader fails
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra.dump());
    Captured captured;
    auto order = readOrderDetail(Order(extra));
    const std::string out = captured.Stop();
    EXPECT_FALSE(order);
    EXPECT_NE(out.find("Error parsing OrderDetail: "), std::string::npos);
    EXPECT_NE(out.find("JSON data: {"), std::string::npos);
  }
  Captured captured;
  // The list's elements may be of mixed kinds; only the list itself has to be one. The optional
  // discount also takes its number from a text.
  auto order = readOrderDetail(Order({{"surplus_order_ids", {1, "x"}},
                                      {"plan", {{"id", 1}, {"group_id", 1}, {"transfer_enable", 100},
                                                {"name", "Basic"}, {"created_at", 1}, {"updated_at", 1}}},
                                      {"discount_amount", "200"}, {"paid_at", 1700000100}}));
  ASSERT_TRUE(order);
  EXPECT_EQ(order->plan->name, "Basic");
  EXPECT_EQ(order->discountAmount, 200);
  EXPECT_EQ(order->paidAt, 1700000100);
}

TEST(OrderTexts, TimesCountdownsFeesAndLabels) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv, because changing the environment may invalidate the pointer getenv
  // returned.
  const std::string old = saved ? saved : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 1700000000 is 22:13:20 UTC on 14 November 2023; eight hours ahead, the local date is already
  // the 15th.
  EXPECT_EQ(formatOrderTime(1700000000), "2023-11-15 06:13:20");
  // The zone belongs to the whole process, so it is put back for later tests, with a variable that
  // was unset before being unset again.
  if (saved) ::setenv("TZ", old.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  EXPECT_EQ(formatCountdown(600), "10:00");
  EXPECT_EQ(formatCountdown(65), "1:05");
  EXPECT_EQ(formatCountdown(0), "0:00");

  // A fee that is no number, or is not above 0, gives an empty line, yet the payment method itself
  // still reads. A whole fee keeps one fraction digit: 3 shows as 3.0%.
  const std::pair<Json, const char*> fees[] = {
      {"1.5", "手续费 1.5%"}, {3, "手续费 3.0%"}, {2.5, "手续费 2.5%"}, {0.1, "手续费 0.1%"},
      {"abc", ""}, {0, ""}, {-1, ""}, {Json(), ""}, {true, ""}};
  for (const auto& [fee, line] : fees) {
    SCOPED_TRACE(fee.dump());
    auto method = readPaymentMethodInfo(
        {{"id", 1}, {"name", "card"}, {"payment", "p"}, {"handling_fee_percent", fee}});
    ASSERT_TRUE(method);
    EXPECT_EQ(feeLine(method->handlingFeePercent), line);
  }

  auto order = readOrderDetail(Order());
  EXPECT_EQ(periodTypeLine(*order), "月付 · 新购");
  // An unknown period is labelled as monthly and, below, the unknown type 9 as a new purchase, so
  // a line is produced for values the panel may add.
  order = readOrderDetail(Order({{"period", "nope"}, {"type", 2}}));
  EXPECT_EQ(periodTypeLine(*order), "月付 · 续费");
  order = readOrderDetail(Order({{"period", "year_price"}, {"type", 9}}));
  EXPECT_EQ(periodTypeLine(*order), "年付 · 新购");

  // Matching ignores case and accepts longer names such as "wechatpay"; a name that matches none
  // of the kinds gets the wallet.
  for (auto [name, kind] : {std::pair{"Alipay", "alipay"}, {"WeChat", "wechat"},
                            {"wechatpay", "wechat"}, {"STRIPE", "stripe"}, {"card", "wallet"}})
    EXPECT_EQ(paymentIconKind(name), kind) << name;
}

// Each round spoils one key of a good record. Null is accepted for "icon" and "handling_fee_fixed"
// but not for "payment", and the id must be a real JSON integer, stricter than the integers of an
// order.
TEST(ReadPaymentMethodInfo, KindsOfEveryKeyAreChecked) {
  const Json good = {{"id", 1}, {"name", "card"}, {"payment", "p"}, {"icon", nullptr},
                     {"handling_fee_fixed", nullptr}};
  EXPECT_TRUE(readPaymentMethodInfo(good));
  for (const auto& [key, bad] : std::vector<std::pair<std::string, Json>>{
           {"id", "1"}, {"name", 5}, {"payment", Json()}, {"icon", 1}, {"handling_fee_fixed", "x"}}) {
    Json m = good;
    m[key] = bad;
    EXPECT_FALSE(readPaymentMethodInfo(m)) << key;
  }
}

class OrdersOverFake : public testing::SignedInOverFake {
 protected:
  // Takes the script by value, since it adds the route to it; the callers' const case tables stay
  // unchanged.
  void Answer(const std::string& route, Json script) {
    script["route"] = route;
    panel.Script(script);
  }
};

TEST_F(OrdersOverFake, FetchOrdersKeepsOrderAndReportsFailures) {
  Answer("user/order/fetch", {{"json", {{"data", {Order(), Order({{"trade_no", "T2"}})}}}}});
  auto got = Finish(fetchOrders(*client));
  ASSERT_TRUE(got.orders);
  ASSERT_EQ(got.orders->size(), 2u);
  EXPECT_EQ((*got.orders)[1].tradeNo, "T2");
  auto raw = panel.Raw("user/order/fetch");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(testing::HeaderValues(raw[0], "Authorization"), std::vector<std::string>{"auth"});

  // A null `error` means that a failure text must exist but its wording is not pinned down;
  // `console` is a fragment to be found in the output.
  struct Case {
    const char* name;
    Json script;
    const char* error;
    const char* console;
  } cases[] = {
      {"unreadable order", {{"json", {{"data", {Order(), Order({{"trade_no", 123}})}}}}}, nullptr,
       "Error parsing OrderDetail: "},
      {"element not an object", {{"json", {{"data", {1}}}}}, "订单数据格式错误",
       "Get orders error: 订单数据格式错误"},
      {"data not a list", {{"json", {{"data", Json::object()}}}}, nullptr, "Get orders error: "},
      {"refused with message", {{"status", 500}, {"json", {{"message", "down"}}}}, "down",
       "Get orders error: down"},
      {"refused bare", {{"status", 500}, {"body", ""}}, "获取订单列表失败", "Get orders error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("user/order/fetch", c.script);
    Captured captured;
    auto failed = Finish(fetchOrders(*client));
    const std::string out = captured.Stop();
    // One unreadable order fails the whole list, even when the order before it was good.
    EXPECT_FALSE(failed.orders);
    ASSERT_TRUE(failed.error);
    if (c.error) EXPECT_EQ(*failed.error, c.error);
    EXPECT_NE(out.find(c.console), std::string::npos) << out;
  }

  Answer("user/order/fetch", {{"json", {{"data", Json::array()}}}});
  got = Finish(fetchOrders(*client));
  ASSERT_TRUE(got.orders);
  EXPECT_TRUE(got.orders->empty());

  // Clears the requests recorded so far, so that the final check on an empty list covers just the
  // signed-out calls below.
  panel.Reset();
  client->setSignIn(std::nullopt, std::nullopt);
  got = Finish(fetchOrders(*client));
  // Signed out gives neither orders nor an error, which sets it apart from a failure and from an
  // empty list.
  EXPECT_FALSE(got.orders);
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(Finish(cancelOrder(*client, "T1")));
  EXPECT_FALSE(Finish(checkOrder(*client, "T1")));
  EXPECT_FALSE(Finish(fetchOrderDetail(*client, "T1")));
  EXPECT_FALSE(Finish(fetchPaymentMethods(*client)));
  auto checkout = Finish(checkoutOrder(*client, "T1", 1)).value;
  // The outer result succeeds while the inner optional is empty: signed out is not a checkout
  // failure.
  ASSERT_TRUE(checkout);
  EXPECT_FALSE(*checkout);
  EXPECT_TRUE(panel.Requests().empty());
}

// Only a JSON true in a successful answer counts as cancelled; the last case carries true but has
// status 400 and gives false.
TEST_F(OrdersOverFake, CancelReadsTheBoolean) {
  const std::pair<Json, bool> cases[] = {
      {{{"json", {{"data", true}}}}, true},
      {{{"json", {{"data", false}}}}, false},
      {{{"json", {{"data", nullptr}}}}, false},
      {{{"json", {{"data", "yes"}}}}, false},
      {{{"status", 400}, {"json", {{"data", true}}}}, false},
  };
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script.dump());
    Answer("user/order/cancel", script);
    EXPECT_EQ(Finish(cancelOrder(*client, "T1")), expected);
  }
  // The requests of all rounds pile up under the route; each sent the same body, so the first one
  // is enough.
  auto raw = panel.Raw("user/order/cancel");
  ASSERT_FALSE(raw.empty());
  EXPECT_NE(raw[0].find("{\"trade_no\":\"T1\"}"), std::string::npos);
}

TEST_F(OrdersOverFake, DetailCheckAndMethods) {
  Answer("user/order/detail", {{"json", {{"data", Order({{"trade_no", "T9"}})}}}});
  auto detail = Finish(fetchOrderDetail(*client, "T9"));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->tradeNo, "T9");
  // The space after T9 ends the target in the HTTP request line, so nothing may follow the trade
  // number in the query.
  EXPECT_NE(panel.Raw("user/order/detail")[0].find("?trade_no=T9 "), std::string::npos);
  Answer("user/order/detail", {{"json", {{"data", Order({{"plan", 1}})}}}});
  Captured captured;
  EXPECT_FALSE(Finish(fetchOrderDetail(*client, "T9")));
  EXPECT_NE(captured.Stop().find("Get order detail error: "), std::string::npos);

  // The status must be a JSON integer: the text "3" gives none here, although readOrderInteger
  // would accept it.
  const std::pair<Json, std::optional<std::int64_t>> checks[] = {
      {{{"json", {{"data", 3}}}}, 3},
      {{{"json", {{"data", "3"}}}}, std::nullopt},
      {{{"status", 500}, {"json", {{"data", 3}}}}, std::nullopt},
  };
  for (const auto& [script, expected] : checks) {
    Answer("user/order/check", script);
    EXPECT_EQ(Finish(checkOrder(*client, "T9")), expected) << script.dump();
  }

  const Json card = {{"id", 1}, {"name", "card"}, {"payment", "p"}};
  Json second = card;
  second["id"] = 2;
  Answer("user/order/getPaymentMethod", {{"json", {{"data", {card, second}}}}});
  auto methods = Finish(fetchPaymentMethods(*client));
  ASSERT_TRUE(methods);
  EXPECT_EQ(methods->size(), 2u);
  // Null data counts as an empty list of methods, not as a failure.
  Answer("user/order/getPaymentMethod", {{"json", {{"data", nullptr}}}});
  methods = Finish(fetchPaymentMethods(*client));
  ASSERT_TRUE(methods);
  EXPECT_TRUE(methods->empty());
  // As with orders, one unreadable method, here with a number for its name, discards the good one
  // beside it.
  Answer("user/order/getPaymentMethod", {{"json", {{"data", {card, {{"id", 2}, {"name", 7}, {"payment", "p"}}}}}}});
  Captured again;
  EXPECT_FALSE(Finish(fetchPaymentMethods(*client)));
  EXPECT_NE(again.Stop().find("Get payment method error: "), std::string::npos);
}

// An object passes through, a bare text is wrapped as type 0, and true or -1 both become type -1
// with "success". False, an error status or an empty body fail with the panel's message, or with
// "支付失败" when there is none.
TEST_F(OrdersOverFake, CheckoutResults) {
  struct Case {
    const char* name;
    Json script;
    // Without a value the case expects a failure, and `error` holds its text.
    std::optional<Json> result;
    const char* error;
  } cases[] = {
      {"object", {{"json", {{"data", {{"type", 1}, {"data", "https://x/pay"}}}}}},
       Json{{"type", 1}, {"data", "https://x/pay"}}, nullptr},
      {"text", {{"json", {{"data", "https://x/qr"}}}}, Json{{"type", 0}, {"data", "https://x/qr"}},
       nullptr},
      {"true", {{"json", {{"data", true}}}}, Json{{"type", -1}, {"data", "success"}}, nullptr},
      {"-1", {{"json", {{"data", -1}}}}, Json{{"type", -1}, {"data", "success"}}, nullptr},
      {"false", {{"json", {{"data", false}, {"message", "no"}}}}, std::nullopt, "no"},
      {"400 {}", {{"status", 400}, {"json", Json::object()}}, std::nullopt, "支付失败"},
      {"400 message", {{"status", 400}, {"json", {{"message", "订单已关闭"}}}}, std::nullopt,
       "订单已关闭"},
      {"empty body", {{"body", ""}}, std::nullopt, "支付失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("user/order/checkout", c.script);
    Captured captured;
    auto got = Finish(checkoutOrder(*client, "T5", 7)).value;
    const std::string out = captured.Stop();
    if (c.result) {
      ASSERT_TRUE(got && *got) << (got ? "none" : got.error().Message());
      EXPECT_EQ((**got)["type"], (*c.result)["type"]);
      EXPECT_EQ((**got)["data"], (*c.result)["data"]);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_NE(out.find(std::string("Checkout error: ") + c.error), std::string::npos);
    }
  }
  const std::string raw = panel.Raw("user/order/checkout")[0];
  // The trade number and method travel twice, in the query and again in the JSON body, where the
  // method stays a number.
  EXPECT_NE(raw.find("POST /api/v1/user/order/checkout?trade_no=T5&method=7 "), std::string::npos)
      << raw;
  EXPECT_NE(raw.find("{\"method\":7,\"trade_no\":\"T5\"}"), std::string::npos);
  EXPECT_EQ(testing::HeaderValues(raw, "Content-Type"),
            std::vector<std::string>{"application/json; charset=utf-8"});
}

}  // namespace
}  // namespace veyra::app::account
