/*
 * Checks the message centre's timing, ordering, removal and entrance curves on a hand-driven
 * clock, then loads its QML view to measure the cards' layout. The fixture builds a fresh
 * GlobalState and centre for each test, and setting messageOffset makes the cards appear. The
 * timing tests step with At and compare the listed texts with those whose leaving role is on; the
 * layout test instead spins the event loop until the view has placed its cards.
 */
#include "app/screens/widgets/message_centre.h"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include "app/controller/global_state.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_controller.h"

namespace veyra::app::screens {
namespace {

using controller::Millis;
using namespace std::chrono_literals;

class MessageCentreTest : public ::testing::Test {
 protected:
  // The texts listed and, of them, those leaving.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& m : centre.messages()) out.push_back(m.text);
    return out;
  }
  std::vector<std::string> Leaving() const {
    std::vector<std::string> out;
    for (int i = 0; i < centre.rowCount(); ++i)
      if (centre.data(centre.index(i), MessageCentre::LeavingRole).toBool())
        out.push_back(centre.data(centre.index(i), MessageCentre::TextRole).toString().toStdString());
    return out;
  }
  // Takes the time since the test began, not a step: At(3450ms) after At(3000ms) advances the
  // clock by 450 ms. Times must therefore not go backwards.
  void At(Millis t) { clock.Advance(t - elapsed); elapsed = t; }

  // Declaration order matters: the state is built on the clock and the centre on the state, and
  // the centre's destructor still calls the state, so it must be destroyed first.
  controller::ManualClock clock;
  controller::GlobalState state{clock, [] { return controller::testing::NoListener(); }};
  MessageCentre centre{state};
  Millis elapsed{0};
};

using Strings = std::vector<std::string>;

TEST_F(MessageCentreTest, EachCardLeavesThreeSecondsAfterItAppearedInArrivalOrder) {
  state.messageOffset = QPointF(80, 0);
  for (int i = 0; i < 5; ++i) {
    // Cards appear at 0, 200, 400, 600 and 800 ms, so they start leaving at 3000 to 3800 ms and
    // are gone 450 ms after that.
    At(Millis(i * 200));
    centre.addCommonMessage(QString::number(i));
  }
  EXPECT_EQ(Texts(), (Strings{"0", "1", "2", "3", "4"}));  // the newest last
  At(2999ms);
  EXPECT_EQ(Leaving(), Strings{});
  At(3000ms);
  EXPECT_EQ(Leaving(), Strings{"0"});
  At(3450ms);  // its backwards entrance is over
  EXPECT_EQ(Texts(), (Strings{"1", "2", "3", "4"}));
  EXPECT_EQ(Leaving(), (Strings{"1", "2"}));
  At(3800ms);
  // Card 1 is gone because its 450 ms count from 3200, when its stay ended, and not from 3450,
  // where that clock step stopped: 3650 has passed, 3900 would not have.
  EXPECT_EQ(Texts(), (Strings{"2", "3", "4"}));
  EXPECT_EQ(Leaving(), (Strings{"2", "3", "4"}));
  At(4250ms);
  EXPECT_EQ(Texts(), Strings{});
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(MessageCentreTest, TheMessagesDurationIsNotConsulted) {
  state.messageOffset = QPointF(0, -64);
  centre.add({"a", "short", 1s});
  At(1000ms);
  centre.add({"b", "long", 60s});
  At(3000ms);
  EXPECT_EQ(Leaving(), Strings{"short"});
  // The first message was removed at 3450, and the 60 s one leaves 3 s after its arrival at 1000.
  At(4000ms);
  EXPECT_EQ(Leaving(), Strings{"long"});
  At(4450ms);
  EXPECT_EQ(Texts(), Strings{});
}

TEST_F(MessageCentreTest, WithoutOffsetMessagesWaitListedAndAppearTogether) {
  centre.addCommonMessage("early");
  At(1000ms);
  state.showNotice("later");  // the GlobalState's notices land here
  state.showNotice("");       // an empty text is dropped
  EXPECT_EQ(Texts(), (Strings{"early", "later"}));
  EXPECT_FALSE(centre.cardsShown());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  At(10000ms);
  EXPECT_EQ(Texts(), (Strings{"early", "later"}));

  // The stay counts from here, at 10000 ms, not from the arrivals at 0 and 1000.
  state.messageOffset = QPointF(80, 0);
  EXPECT_TRUE(centre.cardsShown());
  At(12999ms);
  EXPECT_EQ(Leaving(), Strings{});
  At(13000ms);
  EXPECT_EQ(Leaving(), (Strings{"early", "later"}));
  At(13450ms);
  EXPECT_EQ(Texts(), Strings{});
}

TEST_F(MessageCentreTest, EqualTextsGiveTwoMessagesAndRemovalTakesTheFirstEqualOne) {
  centre.addCommonMessage("same");
  centre.addCommonMessage("same");
  const auto listed = centre.messages();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[0].id, listed[1].id);
  EXPECT_EQ(listed[0].id.size(), 36u);
  // In the 36-character UUID text the version digit follows 8 + 1 + 4 + 1 characters, at index 14.
  EXPECT_EQ(listed[0].id[14], '4');  // version 4

  centre.add(listed[0]);  // the very same message once more
  // The list holds ids A, B, A; removing the first A leaves B, A, whereas removing the last would
  // leave A, B.
  centre.removeCommonMessage(listed[0]);
  const auto left = centre.messages();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, listed[1].id);
  EXPECT_EQ(left[1].id, listed[0].id);
}

TEST_F(MessageCentreTest, EntranceCurves) {
  struct Case { double t, slide, opacity; };
  // A slide of -1 marks a point where only the opacity is checked.
  for (const Case& c : {Case{0, 0, 0}, Case{0.2, -1, 1}, Case{0.5, -1, 1}, Case{1, 1, 1}}) {
    if (c.slide >= 0) EXPECT_NEAR(MessageCentre::slideAt(c.t), c.slide, 1e-6) << c.t;
    EXPECT_NEAR(MessageCentre::opacityAt(c.t), c.opacity, 1e-6) << c.t;
  }
  // Ease-out: ahead of linear time; the fade's ease-in: behind it.
  EXPECT_GT(MessageCentre::slideAt(0.5), 0.6);
  EXPECT_LT(MessageCentre::opacityAt(0.1), 0.5);
  EXPECT_GT(MessageCentre::opacityAt(0.1), 0.0);
}

// The view: five cards stacked upward from 16 above the bottom, 12 apart, the newest lowest;
// the column stands 8 px from the left plus the rail's width, half the width + 16 wide.
TEST_F(MessageCentreTest, CardsStackUpwardTwelveApart) {
  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  view.setInitialProperties({{"centre", QVariant::fromValue(&centre)}});
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(1000, 800);
  view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Veyra/Widgets/MessageCentreView.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.show();
  for (int i = 0; i < 5; ++i) centre.addCommonMessage(QString("notice %1").arg(i));
  auto cards = [&] {
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == "messageCard") out.push_back(item);
      for (QQuickItem* c : item->childItems()) walk(c);
    };
    walk(view.rootObject());
    return out;
  };
  QCoreApplication::processEvents();
  EXPECT_TRUE(cards().empty());  // offset (0, 0): nothing drawn

  state.messageOffset = QPointF(72, 0);
  std::vector<QQuickItem*> found;
  auto settled = [&] {  // five cards laid out in their column
    found = cards();
    // Tree order need not follow screen order; sorting by y puts the lowest card at the back.
    std::sort(found.begin(), found.end(),
              [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    for (std::size_t i = 1; i < found.size(); ++i)
      if (found[i]->y() < found[i - 1]->y() + found[i - 1]->height()) return false;
    return found.size() == 5;
  };
  // The cards' timers run on the fixture's clock, which this test never advances, so no card
  // leaves during the wait.
  ASSERT_TRUE(controller::testing::SpinUntil(settled, 5000));
  const QPointF origin = found.back()->mapToScene(QPointF(0, found.back()->height()));
  EXPECT_DOUBLE_EQ(origin.y(), 800 - 16);
  QQuickItem* area = view.rootObject()->findChild<QQuickItem*>("messageArea");
  ASSERT_NE(area, nullptr);
  EXPECT_DOUBLE_EQ(area->x(), 8 + 72);
  EXPECT_DOUBLE_EQ(area->width(), 1000 / 2 + 16);
  EXPECT_DOUBLE_EQ(found.back()->width(), 1000 / 2 + 16);
  for (std::size_t i = 1; i < found.size(); ++i)
    EXPECT_DOUBLE_EQ(found[i]->y() - (found[i - 1]->y() + found[i - 1]->height()), 12);
  EXPECT_EQ(found.back()->property("text").toString(), "notice 4");
}

}  // namespace
}  // namespace veyra::app::screens
