/*
 * Runs the order list, the payment sheet, status polling and the celebration overlay against a
 * fake panel and a clock moved by hand. The fixture points the order page ports at its own client,
 * clock, toasts, clipboard and opener, so effects land in members the tests can read. Tests script
 * answers by route, create a view-model, spin until its asynchronous load ends, and then advance
 * the clock to fire timers. The overlay tests need no panel and use a real window instead.
 */
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "app/account/qml/celebration_overlay.h"
#include "app/account/qml/order_list_state.h"
#include "app/account/qml/order_ports.h"
#include "app/account/qml/payment_sheet_state.h"
#include "app/account/test_fixture.h"
#include "app/model/enums.h"

namespace veyra::app::account {
namespace {

using controller::Millis;
using testing::SpinUntil;

// A complete order that has neither a period nor a plan; the keys in `extra` replace or add to
// these fields, so a test spells out just what matters to it.
Json Order(Json extra = Json::object()) {
  Json o = {{"trade_no", "T1"}, {"type", 1},   {"total_amount", 1990}, {"status", 1},
            {"created_at", 1700000000},  {"plan_id", 1}, {"commission_status", 0},
            {"commission_balance", 0},   {"updated_at", 1700000000}};
  o.update(extra);
  return o;
}

class OrderPagesOverFake : public testing::SignedInOverFake {
 protected:
  void SetUp() override {
    SignedInOverFake::SetUp();
    // The ports below take the client that the base fixture provides, so nothing is wired after a
    // skip or a fatal failure.
    if (IsSkipped() || HasFatalFailure()) return;
    start = clock.Now();
    OrderPagePorts& p = orderPagePorts();
    p.client = client.get();
    p.clock = &clock;
    // Wall time is the fixed start plus the time the test clock has moved, so timers and payment
    // deadlines advance together.
    p.wallMs = [this] {
      return wallStartMs +
             std::chrono::duration_cast<Millis>(clock.Now() - start).count();
    };
    p.toast = [this](QString t) { toasts.push_back(t.toStdString()); };
    p.clipboard = [this](QString t) { clipboard = t.toStdString(); };
    p.opener = &opener;
    p.polling = &polling;
    polling.setPaidDialog([this](std::string title, std::string) { dialogs.push_back(title); });
    // Without an overlay, a paid order shows up just as a dialog title; tests that want an overlay
    // set their own.
    polling.setCelebration(nullptr);
  }
  // The ports outlive a test while their callbacks capture this fixture and its members, so they
  // are emptied before it goes.
  void TearDown() override { orderPagePorts() = {}; }

  void Orders(Json list) {
    if (!list.is_array()) list = Json::array({list});  // a one-element brace list
    panel.Script({{"route", "user/order/fetch"}, {"json", {{"data", list}}}});
  }
  // The constructor already starts the load, so the answer must be scripted before this is called.
  std::unique_ptr<OrderListState> List() {
    auto s = std::make_unique<OrderListState>();
    EXPECT_TRUE(SpinUntil([&] { return s->phase() != "loading"; }));
    return s;
  }
  QVariant Role(OrderListState& s, int row, int role) {
    return s.model().data(s.model().index(row), role);
  }
  std::size_t Sent(const std::string& route) { return panel.Raw(route).size(); }

  controller::Clock::TimePoint start;
  // The same second as the default created_at, so a default order is 0 s old when a test begins.
  std::int64_t wallStartMs = 1700000000LL * 1000;
  testing::RecordingOpener opener;
  StatusPolling polling{{client.get(), &clock}};
  std::vector<std::string> toasts, dialogs;
  std::string clipboard;
};

TEST_F(OrderPagesOverFake, EmptyOnlyForNoSignInOrNoOrdersFailureStateOtherwise) {
  Orders(Json::array());
  EXPECT_EQ(List()->phase(), "empty");
  // A wrongly typed trade number, plan or id list in one order fails the whole load, even beside a
  // valid order.
  for (const Json& bad : {Order({{"trade_no", 123}}), Order({{"plan", Json::array()}}),
                          Order({{"surplus_order_ids", 1}})}) {
    Orders({Order({{"trade_no", "OK"}}), bad});
    testing::Captured captured;
    auto s = List();
    // Read once the load is over, since the parse error is printed while the answer is handled.
    const std::string out = captured.Stop();
    EXPECT_EQ(s->phase(), "failed") << bad.dump();
    EXPECT_FALSE(s->errorText().isEmpty());
    // The valid first order is not shown either; a failed load leaves no rows.
    EXPECT_EQ(s->model().rowCount(), 0);
    EXPECT_NE(out.find("Error parsing OrderDetail: "), std::string::npos);
    EXPECT_NE(out.find("JSON data: "), std::string::npos);
  }
  panel.Script({{"route", "user/order/fetch"}, {"status", 502}, {"body", "<html/>"}});
  auto failed = List();
  EXPECT_EQ(failed->phase(), "failed");
  // Also clears the request log, so the count at the end covers just the load without a sign-in.
  panel.Reset();
  // Without a sign-in the list is empty rather than failed, and no request is sent.
  client->setSignIn(std::nullopt, std::nullopt);
  EXPECT_EQ(List()->phase(), "empty");
  EXPECT_EQ(Sent("user/order/fetch"), 0u);
}

TEST_F(OrderPagesOverFake, CardTextsStatusColoursAndPeriods) {
  Json plan = {{"id", 1}, {"group_id", 1}, {"transfer_enable", 100}, {"name", "Basic"},
               {"created_at", 1}, {"updated_at", 1}};
  // A covers a status code of 7, which is shown as pending; B an unknown period with a plan; C a
  // cancelled yearly order.
  Orders({Order({{"trade_no", "A"}, {"status", 7}, {"created_at", 1700000000 - 60}}),
          Order({{"trade_no", "B"}, {"period", "nope"}, {"plan", plan}, {"paid_at", 1700000100}}),
          Order({{"trade_no", "C"}, {"status", 2}, {"period", "year_price"}})});
  auto s = List();
  ASSERT_EQ(s->model().rowCount(), 3);
  EXPECT_EQ(Role(*s, 0, OrderListModel::StatusLabelRole).toString(), "待支付");
  EXPECT_EQ(Role(*s, 0, OrderListModel::StatusColorRole).value<QColor>(), QColor::fromRgba(0xFFFF9800));
  EXPECT_TRUE(Role(*s, 0, OrderListModel::PendingRole).toBool());
  // Created 60 s before the wall clock's start, so 540 s of the 600 s window remain.
  EXPECT_EQ(Role(*s, 0, OrderListModel::CountdownRole).toString(), "9:00");
  EXPECT_EQ(Role(*s, 0, OrderListModel::PlanNameRole).toString(), "未知套餐");
  EXPECT_EQ(Role(*s, 0, OrderListModel::PaymentRole).toString(), "¥19.90 / 月付");
  // The unknown period "nope" reads the same as the missing period of row 0.
  EXPECT_EQ(Role(*s, 1, OrderListModel::PaymentRole).toString(), "¥19.90 / 月付");
  EXPECT_EQ(Role(*s, 1, OrderListModel::PlanNameRole).toString(), "Basic");
  EXPECT_EQ(Role(*s, 1, OrderListModel::TrafficRole).toString(), "100GB");
  EXPECT_FALSE(Role(*s, 1, OrderListModel::PaidRole).toString().isEmpty());
  // B is not pending, so the text is empty rather than "0:00".
  EXPECT_EQ(Role(*s, 1, OrderListModel::CountdownRole).toString(), "");
  EXPECT_EQ(Role(*s, 2, OrderListModel::StatusLabelRole).toString(), "已取消");
  EXPECT_EQ(Role(*s, 2, OrderListModel::PaymentRole).toString(), "¥19.90 / 年付");

  // One card open at a time.
  s->toggle("A");
  s->toggle("B");
  // Opening B has closed A; toggling B once more then leaves no card open.
  EXPECT_FALSE(Role(*s, 0, OrderListModel::ExpandedRole).toBool());
  EXPECT_TRUE(Role(*s, 1, OrderListModel::ExpandedRole).toBool());
  s->toggle("B");
  EXPECT_EQ(s->expandedTradeNo(), "");

  s->copyTradeNo("B");
  EXPECT_EQ(clipboard, "B");
  EXPECT_EQ(toasts, std::vector<std::string>{"已复制到剪贴板"});
}

TEST_F(OrderPagesOverFake, CountdownFollowsTheClockReloadsOnceAndLeavesNoTimer) {
  // Taken before the page exists, to be compared after it has been destroyed.
  const auto baseline = screens::ScreenState::liveCounts();
  // P is 570 s old and has 30 s left; Z expired long ago, so it shows zero and gets no timer.
  Orders({Order({{"trade_no", "P"}, {"status", 0}, {"created_at", 1700000000 - 570}}),
          Order({{"trade_no", "Z"}, {"status", 0}, {"created_at", 0}})});
  auto s = List();
  EXPECT_EQ(Role(*s, 0, OrderListModel::CountdownRole).toString(), "0:30");
  EXPECT_EQ(Role(*s, 1, OrderListModel::CountdownRole).toString(), "0:00");
  EXPECT_FALSE(s->countingDown("Z"));
  EXPECT_TRUE(s->countingDown("P"));
  // Moved in one-second steps because a tick sets up the timer for the next one.
  for (int i = 0; i < 5; ++i) clock.Advance(Millis(1000));
  EXPECT_EQ(Role(*s, 0, OrderListModel::CountdownRole).toString(), "0:25");
  for (int i = 0; i < 25; ++i) clock.Advance(Millis(1000));
  EXPECT_EQ(Role(*s, 0, OrderListModel::CountdownRole).toString(), "0:00");
  // Reaching zero does not reload yet: at exactly the deadline one more timer is set, and that one
  // reloads.
  EXPECT_EQ(s->loads(), 1);
  QSignalSpy loaded(s.get(), &OrderListState::loaded);
  clock.Advance(Millis(1000));
  // The load is counted as soon as it starts; its answer is waited for on the next line.
  EXPECT_EQ(s->loads(), 2);
  ASSERT_TRUE(SpinUntil([&] { return loaded.count() == 1; }));
  EXPECT_EQ(Role(*s, 0, OrderListModel::CountdownRole).toString(), "0:00");
  // The scripted answer still lists P as pending, but it is now 1 s past its deadline, so no timer
  // starts.
  EXPECT_FALSE(s->countingDown("P"));
  for (int i = 0; i < 5; ++i) clock.Advance(Millis(1000));
  // Five more seconds without a load prove that the expired order does not keep reloading the
  // list.
  EXPECT_EQ(s->loads(), 2);
  EXPECT_EQ(Sent("user/order/fetch"), 2u);

  // Closing the page leaves no timer behind.
  Orders({Order({{"trade_no", "P"}, {"status", 0}, {"created_at", 1700000000 + 60}})});
  // The clock has moved 36 s by now, so this order, created 60 s after the start, has 624 s left
  // and gets a timer.
  s->loadOrders();
  ASSERT_TRUE(SpinUntil([&] { return loaded.count() == 2; }));
  EXPECT_TRUE(s->countingDown("P"));
  EXPECT_GT(clock.PendingTimers(), 0u);
  // Destroying the page has to cancel its timers; a leftover one would still call into the deleted
  // object.
  s.reset();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(screens::ScreenState::liveCounts(), baseline);
}

TEST_F(OrderPagesOverFake, CancelAsksFirstAndReloadsOnSuccess) {
  Orders({Order({{"status", 0}})});
  auto s = List();
  QSignalSpy loaded(s.get(), &OrderListState::loaded);
  s->cancelAfterConfirm("T1", QVariant());  // dismissed
  s->cancelAfterConfirm("T1", false);
  // Gives a request sent by mistake the chance to go out before the log is counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(Sent("user/order/cancel"), 0u);

  panel.Script({{"route", "user/order/cancel"}, {"json", {{"data", true}}}});
  s->cancelAfterConfirm("T1", true);
  ASSERT_TRUE(SpinUntil([&] { return loaded.count() == 1; }));
  EXPECT_EQ(toasts, std::vector<std::string>{"订单已取消"});
  // The first load and the one after the successful cancel.
  EXPECT_EQ(s->loads(), 2);

  panel.Script({{"route", "user/order/cancel"}, {"json", {{"data", false}}}});
  s->cancelAfterConfirm("T1", true);
  // A refused cancel does not reload, so the toast is the signal to wait for here, not `loaded`.
  ASSERT_TRUE(SpinUntil([&] { return toasts.size() == 2; }));
  EXPECT_EQ(toasts[1], "取消订单失败");
  EXPECT_EQ(s->loads(), 2);
}

TEST_F(OrderPagesOverFake, SheetSummaryAndMethods) {
  // The total is what is left to pay: 1800 plus the 200 discount gives a price of ¥20.00, of which
  // ¥18.00 is due.
  panel.Script({{"route", "user/order/detail"},
                {"json", {{"data", Order({{"trade_no", "S"}, {"total_amount", 1800},
                                          {"discount_amount", 200}, {"balance_amount", 0}})}}}});
  // The fee comes as text, whole number, fraction, unreadable text, zero and negative number, to
  // cover the forms the sheet must accept or leave out.
  panel.Script({{"route", "user/order/getPaymentMethod"},
                {"json", {{"data", {{{"id", 1}, {"name", "Alipay"}, {"payment", "a"}, {"handling_fee_percent", "1.5"}},
                                    {{"id", 2}, {"name", "card"}, {"payment", "c"}, {"handling_fee_percent", 3}},
                                    {{"id", 3}, {"name", "x"}, {"payment", "c"}, {"handling_fee_percent", 2.5}},
                                    {{"id", 4}, {"name", "y"}, {"payment", "c"}, {"handling_fee_percent", "abc"}},
                                    {{"id", 5}, {"name", "z"}, {"payment", "c"}, {"handling_fee_percent", 0}},
                                    {{"id", 6}, {"name", "w"}, {"payment", "c"}, {"handling_fee_percent", -1}}}}}}});
  PaymentSheetState sheet;
  sheet.setTradeNo("S");
  // The order and the methods load separately and may finish in either order, so both phases are
  // awaited.
  ASSERT_TRUE(SpinUntil([&] { return sheet.orderPhase() != "loading" && sheet.methodsPhase() != "loading"; }));
  const QVariantMap s = sheet.summary();
  EXPECT_EQ(s["price"].toString(), "¥20.00");
  EXPECT_EQ(s["discount"].toString(), "-¥2.00");
  // A balance of zero gives an empty text rather than "¥0.00".
  EXPECT_EQ(s["balance"].toString(), "");
  EXPECT_EQ(s["toPay"].toString(), "¥18.00");
  EXPECT_EQ(s["line"].toString(), "月付 · 新购");
  EXPECT_EQ(s["planName"].toString(), "未知商品");
  QStringList fees;
  for (const auto& m : sheet.methods()) fees << m.toMap()["fee"].toString();
  // A whole 3 is shown with one decimal, as 3.0%. Unreadable, zero and negative fees show nothing.
  EXPECT_EQ(fees, (QStringList{"手续费 1.5%", "手续费 3.0%", "手续费 2.5%", "", "", ""}));
  EXPECT_EQ(sheet.methods()[0].toMap()["icon"].toString(), "alipay");
  EXPECT_EQ(sheet.methods()[1].toMap()["icon"].toString(), "wallet");
  // Setting the trade number also started polling of the order's status.
  EXPECT_TRUE(polling.polling("S"));

  // A null list and a method whose name is a number both fail the methods; the numeric trade
  // number fails the order in the same round.
  for (const Json& methods : {Json(), Json{{{"id", 1}, {"name", 5}, {"payment", "p"}}}}) {
    panel.Script({{"route", "user/order/getPaymentMethod"}, {"json", {{"data", methods}}}});
    panel.Script({{"route", "user/order/detail"}, {"json", {{"data", Order({{"trade_no", 5}})}}}});
    PaymentSheetState other;
    other.setTradeNo("S");
    ASSERT_TRUE(SpinUntil([&] { return other.orderPhase() != "loading" && other.methodsPhase() != "loading"; }));
    EXPECT_EQ(other.methodsPhase(), "failed") << methods.dump();
    EXPECT_EQ(other.orderPhase(), "failed");
  }
  // Reopening a sheet for the trade number leaves one timer for it.
  EXPECT_EQ(polling.pollCount(), 1u);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // Polling does not end with a sheet, so the test stops it itself.
  polling.stopStatusPolling("S");
}

TEST_F(OrderPagesOverFake, CheckoutOpensOnlyWebAddressesAndKeepsTheSheetOnFailures) {
  const std::string origin = panel.Origin();
  panel.Script({{"route", "user/order/getPaymentMethod"},
                {"json", {{"data", {{{"id", 4}, {"name", "card"}, {"payment", "c"}}}}}}});
  PaymentSheetState sheet;
  QSignalSpy closed(&sheet, &PaymentSheetState::closeRequested);
  QSignalSpy finished(&sheet, &PaymentSheetState::payFinished);
  sheet.setTradeNo("S");
  // Waits for the methods alone, since no order detail is scripted here and paying needs just the
  // method row.
  ASSERT_TRUE(SpinUntil([&] { return sheet.methodsPhase() == "ready"; }));
  struct Case {
    const char* name;
    Json script;
    const char* toast;  // none: no toast
    // A part of the opened address, or null when nothing may be opened.
    const char* opened;
    // The table pairs each answer with its effects. Web addresses are opened and close the sheet,
    // whether sent as a typed link or as bare text. Other schemes, wrong types and a 400 give a
    // toast and leave the sheet open. An error without a message falls back to a fixed text.
    bool closes;
  } cases[] = {
      {"data true", {{"json", {{"data", true}}}}, "支付成功", nullptr, true},
      {"type 1 https", {{"json", {{"data", {{"type", 1}, {"data", "https://127.0.0.1:" + std::to_string(panel.Port()) + "/pay"}}}}}},
       nullptr, "/pay", true},
      {"type 1 ftp", {{"json", {{"data", {{"type", 1}, {"data", "ftp://x"}}}}}}, "支付失败：无法打开支付链接", nullptr, false},
      {"code https", {{"json", {{"data", origin + "/qr"}}}}, nullptr, "/qr", true},
      {"code weixin", {{"json", {{"data", "weixin://x"}}}}, "支付失败：无法处理支付二维码", nullptr, false},
      {"data not text", {{"json", {{"data", {{"type", 1}, {"data", 5}}}}}}, "支付失败：\"data\" is not a text", nullptr, false},
      {"400 {}", {{"status", 400}, {"json", Json::object()}}, "支付失败：支付失败", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toasts.clear();
    opener.opened.clear();
    closed.clear();
    // The case holds just the answer; the route is added to a copy because the table is const.
    Json script = c.script;
    script["route"] = "user/order/checkout";
    panel.Script(script);
    // The spy keeps counting over all cases, so the end of this payment is a rise above the
    // earlier count.
    const int before = finished.count();
    // The argument is the row in the method list; the request then carries that row's id, 4.
    sheet.pay(0);
    ASSERT_TRUE(SpinUntil([&] { return finished.count() > before; }));
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{c.toast} : std::vector<std::string>{});
    if (c.opened) {
      ASSERT_EQ(opener.opened.size(), 1u);
      EXPECT_NE(opener.opened[0].find(c.opened), std::string::npos);
    } else {
      EXPECT_TRUE(opener.opened.empty());
    }
    EXPECT_EQ(closed.count(), c.closes ? 1 : 0);
  }
  const std::string raw = panel.Raw("user/order/checkout")[0];
  // The trailing space ends the request target, so a longer number such as 40 would not match.
  EXPECT_NE(raw.find("checkout?trade_no=S&method=4 "), std::string::npos);
  // The same two values are sent again in the body, besides the query.
  EXPECT_NE(raw.find("{\"method\":4,\"trade_no\":\"S\"}"), std::string::npos);
  polling.stopStatusPolling("S");
}

TEST_F(OrderPagesOverFake, AClosedSheetStillEndsInTheDialogAlsoWithoutARootWindow) {
  // The provider returns no window, so the overlay has nothing to draw on when the payment
  // succeeds.
  CelebrationOverlay windowless([] { return nullptr; }, clock);
  polling.setCelebration(&windowless);
  {
    // The inner scope destroys the sheet after its loads have ended, while the polling it started
    // goes on.
    PaymentSheetState sheet;
    sheet.setTradeNo("S");
    ASSERT_TRUE(SpinUntil([&] { return sheet.methodsPhase() != "loading" && sheet.orderPhase() != "loading"; }));
  }
  panel.Script({{"route", "user/order/check"}, {"json", {{"data", 3}}}});
  // Reaches the next status check; its answer of 3 ends the polling with the paid dialog.
  clock.Advance(Millis(3000));
  ASSERT_TRUE(SpinUntil([&] { return !dialogs.empty(); }));
  EXPECT_EQ(dialogs, std::vector<std::string>{"支付成功"});
  EXPECT_EQ(windowless.layer(), nullptr);
  EXPECT_FALSE(polling.polling("S"));
  // The overlay is local to this test while the polling object is a fixture member that outlives
  // it, so the pointer is taken back.
  polling.setCelebration(nullptr);
}

class CelebrationOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(640, 480);
    // The window's content item becomes the parent and owns the item, so the raw pointer needs no
    // delete.
    target = new QQuickItem(window.contentItem());
    target->setSize(QSizeF(640, 480));
    window.show();
  }
  controller::ManualClock clock;
  QQuickWindow window;
  QQuickItem* target = nullptr;
};

// An item that counts the presses that reach it.
class PressTarget final : public QQuickItem {
 public:
  explicit PressTarget(QQuickItem* parent) : QQuickItem(parent) {
    // A QQuickItem accepts no mouse buttons by default and would receive no presses.
    setAcceptedMouseButtons(Qt::LeftButton);
  }
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    ++presses;
    e->accept();
  }
};

TEST_F(CelebrationOverlayTest, BurstsOverTheWindowLetClicksThroughAndGoAtThreeSeconds) {
  auto* press = new PressTarget(window.contentItem());
  press->setSize(QSizeF(640, 480));
  CelebrationOverlay overlay([this] { return &window; }, clock);
  overlay.showCelebration();
  CelebrationLayer* layer = overlay.layer();
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->size(), QSizeF(640, 480));
  // The layer lies above the press target, so the click below can reach the target only by passing
  // through the layer.
  EXPECT_GT(layer->z(), press->z());
  QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(320, 240));
  EXPECT_EQ(press->presses, 1);

  // Sixty ticks of 33 ms, 1980 ms in total: each side has made 59 bursts and the run is finished,
  // although the layer itself stays until 3000 ms.
  clock.Advance(Millis(33 * 60));
  EXPECT_EQ(layer->run().left()->bursts(), 59);
  EXPECT_EQ(layer->run().right()->bursts(), 59);
  EXPECT_TRUE(layer->run().finished());

  // A second call restarts it.
  overlay.showCelebration();
  EXPECT_EQ(overlay.layer()->run().tickCount(), 0);
  // A guarded pointer turns null when the layer is deleted, which makes the moment of removal
  // visible.
  QPointer<CelebrationLayer> second = overlay.layer();
  // The three seconds count from the second call: the layer is still there at 2999 ms and gone at
  // 3000 ms.
  clock.Advance(Millis(2999));
  EXPECT_TRUE(second);
  clock.Advance(Millis(1));
  // Checked without running the event loop, so the layer has to be deleted within the clock step
  // itself.
  EXPECT_FALSE(second);
  // Neither the first run nor the restarted one may leave a timer behind.
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // Without a window nothing happens.
  CelebrationOverlay lone([] { return nullptr; }, clock);
  lone.showCelebration();
  EXPECT_EQ(lone.layer(), nullptr);
  // Without a window the call must also set no timer, as there would be no layer to animate or
  // remove.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace veyra::app::account
