/*
 * Drives a DialogHost over a real, shown window and checks both what appears there and what the
 * callers get back. The fixture registers the window, a test opens a dialog through the host or
 * its controller ports, and items are then looked up by object name and clicked with simulated
 * mouse events. Dialogs come and go in real time, so the helpers poll for them, while the loading
 * actions sleep on a manual clock that moves only when a test advances it. Tests that loop over
 * cases wait until one dialog has gone before opening the next, because a lookup by name cannot
 * tell two dialogs apart.
 */
#include "app/screens/widgets/dialog_host.h"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>

#include "app/controller/global_state.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_controller.h"
#include "app/model/utils.h"

namespace veyra::app::screens {
namespace {

using controller::testing::Await;
using controller::testing::Spawn;
using controller::testing::SpinUntil;
using namespace std::chrono_literals;

// The console lines printed while it lives.
class ConsoleLines {
 public:
  ConsoleLines() {
    lines_ = &lines;
    // The handler is a plain function pointer, so the lambda can capture nothing and reaches the
    // vector through the static lines_. Keep only one ConsoleLines alive at a time, since they
    // would share that pointer.
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      lines_->push_back(m.toStdString());
    });
  }
  ~ConsoleLines() { qInstallMessageHandler(previous_); }
  std::vector<std::string> lines;

 private:
  static inline std::vector<std::string>* lines_ = nullptr;
  QtMessageHandler previous_;
};

class DialogHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.resize(800, 600);
    window.show();
    host.registerWindow(&window, &engine);
  }

  // Searches depth first from the window's content item and returns the first match. An invisible
  // item hides its whole subtree, so a dialog that still exists but is no longer shown counts as
  // absent.
  QQuickItem* Find(const QString& name) {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (!item->isVisible()) return nullptr;
      if (item->objectName() == name) return item;
      for (QQuickItem* c : item->childItems())
        if (QQuickItem* f = walk(c)) return f;
      return nullptr;
    };
    return walk(window.contentItem());
  }
  QQuickItem* WaitFor(const QString& name) {
    SpinUntil([&] { return Find(name) != nullptr; }, 5000);
    return Find(name);
  }
  bool Gone(const QString& name) {
    return SpinUntil([&] { return Find(name) == nullptr; }, 5000);
  }
  // ASSERT_NE returns from this helper only: with a null item the test is marked failed, but the
  // caller carries on.
  void Click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(&window, Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  }
  // The point lies close to the window's top left corner, outside the dialog card, so the click
  // lands on the barrier.
  void ClickBarrier() { QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(4, 4)); }
  // Waits for the item first, so it can be called right after opening a dialog. An item that never
  // shows up gives an empty string after the 5 s wait.
  QString TextOf(const QString& name) {
    QQuickItem* item = WaitFor(name);
    return item ? item->property("text").toString() : QString();
  }

  // Declaration order matters: members are destroyed in reverse, so the host goes first, while the
  // state it holds by reference and the window and engine registered with it still exist.
  controller::ManualClock clock;
  controller::GlobalState state{clock, [] { return controller::testing::NoListener(); }};
  QQmlEngine engine;
  QQuickWindow window;
  DialogHost host{state};
};

TEST_F(DialogHostTest, WithoutAUsableWindowTheModernDialogsPrintTheirLine) {
  // Covers both ways of having no context: a window that was never registered, and one that was
  // registered and then unregistered.
  for (bool registeredOnce : {false, true}) {
    DialogHost lone(state);
    if (registeredOnce) {
      lone.registerWindow(&window, &engine);
      lone.unregisterWindow();  // the window is being torn down
    }
    ConsoleLines console;
    DialogRequest* confirm = lone.showModernConfirmDialog(QString("sure?"), "t");
    lone.showModernDialog("m", 0xE33D, "t");
    DialogRequest* common = lone.showCommonDialog(QStringLiteral("MessageDialog"));
    const auto message = Await(lone.appDialogs().showMessage("t", "m"));
    EXPECT_TRUE(confirm->done());
    EXPECT_EQ(confirm->value(), DialogResult(false));
    EXPECT_TRUE(common->failed());
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(*message);
    // The comparison is exact, so it also shows that showCommonDialog and the message port print
    // nothing when they find no window.
    EXPECT_EQ(console.lines, (std::vector<std::string>{"showModernConfirmDialog: 无法获取有效的上下文",
                                                      "showModernDialog: 无法获取有效的上下文"}));
  }
  EXPECT_EQ(Find("dialogTitle"), nullptr);
}

TEST_F(DialogHostTest, CallerTextsArePlainTextAndLoadNothing) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  // If the text were treated as rich text, loading the image would open a connection to this local
  // server. The test listens for 300 ms after a frame has been drawn and expects none.
  const QString text = QString("<img src=http://127.0.0.1:%1/x>").arg(server.serverPort());
  host.showMessage("<b>tip</b>", text);
  EXPECT_EQ(TextOf("messageText"), text);
  EXPECT_EQ(TextOf("dialogTitle"), "<b>tip</b>");
  window.grabWindow();  // drawn once
  EXPECT_FALSE(SpinUntil([&] { return server.hasPendingConnections(); }, 300));
  ClickBarrier();
  EXPECT_TRUE(Gone("messageText"));
}

TEST_F(DialogHostTest, RunWithLoadingShowsTheFailureWithoutWaitingAndClearsTheFlag) {
  QObject frame;
  frame.setProperty("loading", false);
  host.registerHomeFrame(&frame);
  // The port takes no frame, so the loading flag it sets is the one on the registered home frame.
  auto result = Spawn(host.appDialogs().runWithLoading(
      [this]() -> QCoro::Task<Result<>> {
        co_await controller::Sleep(clock, 1s);
        co_return Unexpected("boom");
      },
      ""));
  // The action is still suspended on the manual clock here, so the flag can be seen while it is
  // set.
  EXPECT_TRUE(frame.property("loading").toBool());
  clock.Advance(1s);
  ASSERT_TRUE(SpinUntil([&] { return result->has_value(); }, 5000));
  EXPECT_FALSE(result->value().has_value());  // ended before the dialog is answered
  EXPECT_FALSE(frame.property("loading").toBool());
  // An empty title falls back to the text of "tip".
  EXPECT_EQ(TextOf("dialogTitle"), "tip");
  EXPECT_EQ(TextOf("messageText"), "boom");
  Click(Find("confirmButton"));
  EXPECT_TRUE(Gone("messageText"));
}

TEST_F(DialogHostTest, OverlappingLoadsTheFirstToFinishClearsTheFlag) {
  QObject frame;
  auto sleeper = [this](std::chrono::milliseconds d) {
    return [this, d]() -> QCoro::Task<Result<>> {
      co_await controller::Sleep(clock, d);
      co_return Result<>();
    };
  };
  auto first = Spawn(host.runWithLoading(&frame, sleeper(1s)));
  auto second = Spawn(host.runWithLoading(&frame, sleeper(2s)));
  // At 1 s only the first action ends, yet the flag is cleared although the second runs until 2 s.
  // The flag is a plain on/off value, not a count of running loads.
  clock.Advance(1s);
  ASSERT_TRUE(SpinUntil([&] { return first->has_value(); }, 5000));
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(frame.property("loading").toBool());
  clock.Advance(1s);
  EXPECT_TRUE(SpinUntil([&] { return second->has_value(); }, 5000));
}

TEST_F(DialogHostTest, SafeRunLogsAndReports) {
  std::vector<std::string> logs, notices;
  model::SetAppLogSink([&](const model::Log& l) { logs.push_back(l.payload.value_or("")); });
  state.setNoticeSink([&](const model::CommonMessage& m) { notices.push_back(m.text); });
  auto failing = []() -> QCoro::Task<Result<>> { co_return Unexpected("bad"); };

  EXPECT_EQ(Await(host.safeRun(failing)), std::optional(false));
  // The sink refers to the local vector, so it is removed as soon as the logged call is over. The
  // non-silent call further down is therefore not recorded in logs.
  model::SetAppLogSink(nullptr);
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("bad"), std::string::npos);
  EXPECT_EQ(notices, std::vector<std::string>{"bad"});
  EXPECT_EQ(Find("dialogTitle"), nullptr);

  auto value = []() -> QCoro::Task<Result<int>> { co_return 7; };
  // The inner optional is what safeRun yields for an action with a value, and Await wraps it in
  // another one.
  EXPECT_EQ(Await(host.safeRun<int>(value)), std::optional(std::optional(7)));

  EXPECT_EQ(Await(host.safeRun(failing, QString("T"), false)), std::optional(false));
  EXPECT_EQ(TextOf("dialogTitle"), "T");
  EXPECT_EQ(TextOf("messageText"), "bad");
  // Still one notice, the one from the silent call: with silent off, the failure goes to the
  // message dialog instead.
  EXPECT_EQ(notices.size(), 1u);
  ClickBarrier();
  EXPECT_TRUE(Gone("messageText"));
}

TEST_F(DialogHostTest, OnlyTheConfirmButtonConfirms) {
  struct Case { const char* press; bool showCancel; bool answer; };
  for (const Case& c : {Case{"confirmButton", true, true}, Case{"cancelButton", true, false},
                        Case{"barrier", true, false}, Case{"confirmButton", false, true}}) {
    DialogRequest* request = host.showModernConfirmDialog(QString("sure?"), "Reset", "OK",
                                                          c.showCancel);
    QPointer<DialogRequest> answer = request;
    // Starts as the opposite of the expected answer, so a finished signal that never arrives fails
    // the check below.
    bool got = !c.answer;
    // The value is read inside the signal, while the request is sure to exist. It is dereferenced
    // for the barrier case too, since dismissing a confirm dialog must give false, not none.
    QObject::connect(request, &DialogRequest::finished, [&] { got = answer->value()->toBool(); });
    ASSERT_NE(WaitFor("confirmButton"), nullptr) << c.press;
    EXPECT_EQ(Find("cancelButton") != nullptr, c.showCancel);
    EXPECT_EQ(TextOf("confirmButton"), "OK");
    if (c.showCancel) EXPECT_EQ(TextOf("cancelButton"), "取消");
    if (std::string(c.press) == "barrier") ClickBarrier();
    else Click(Find(c.press));
    ASSERT_TRUE(Gone("confirmButton")) << c.press;
    EXPECT_EQ(got, c.answer) << c.press;
  }
}

TEST_F(DialogHostTest, ModernDialogWidthsAndTheInfoPort) {
  struct Case { int window; double info, confirm; };
  // The widths sit on either side of the limit: 499 gives 499 * 0.8 = 399.2 for both dialogs,
  // while 500 already gives the fixed 450 and 400.
  for (const Case& c : {Case{499, 399.2, 399.2}, Case{500, 450, 400}}) {
    window.resize(c.window, 600);
    // The resize reaches the content item later, so wait for it before opening a dialog that is
    // sized from the window.
    ASSERT_TRUE(SpinUntil([&] { return window.contentItem()->width() == c.window; }, 5000));
    // The info port returns at once, before the dialog is closed.
    EXPECT_TRUE(controller::testing::AwaitVoid(
        host.modernDialog().showModernDialog(U'\uE03A', "系统时间提示", "text"), 1000));
    QQuickItem* ok = WaitFor("okButton");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->property("text").toString(), "确定");
    EXPECT_EQ(Find("confirmButton"), nullptr);
    EXPECT_EQ(TextOf("dialogTitle"), "系统时间提示");
    // The button is found by name, then its parents are climbed to the card, whose width is the
    // one under test.
    QQuickItem* card = ok;
    while (card && card->objectName() != "modernDialog") card = card->parentItem();
    ASSERT_NE(card, nullptr);
    EXPECT_NEAR(card->width(), c.info, 1e-6);
    Click(ok);
    ASSERT_TRUE(Gone("okButton"));

    host.showModernConfirmDialog(QString("sure?"), "t");
    card = WaitFor("confirmButton");
    while (card && card->objectName() != "modernDialog") card = card->parentItem();
    ASSERT_NE(card, nullptr);
    EXPECT_NEAR(card->width(), c.confirm, 1e-6);
    ClickBarrier();
    ASSERT_TRUE(Gone("confirmButton"));
  }
}

}  // namespace
}  // namespace veyra::app::screens
