/*
 * Checks the card rules as plain functions and the view-models against a real GlobalState on a
 * manual clock. State tests set a provider and then read the card or count its signals. The memory
 * card test also scripts the engine and the frames, so each step of the refresh loop happens only
 * when the test asks for it.
 */
#include "app/screens/dashboard_cards.h"

#include <gtest/gtest.h>

#include "app/controller/app_providers.h"
#include "app/controller/clock.h"
#include "app/controller/one_shot.h"
#include "app/controller/testing/fake_engine_control.h"

namespace veyra::app::screens {
namespace {

using controller::Millis;

// The clock is declared before the state that is built on it, so it is also destroyed after it.
// App state and config are set before a card reads its providers.
struct CardsTest : testing::Test {
  CardsTest() {
    state.setAppState(model::InitialAppState(800, 14));
    state.setConfig(model::Config{});
  }
  controller::ManualClock clock;
  controller::GlobalState state{clock, []() -> QCoro::Task<bool> { co_return true; }};
};

TEST(CardRulesTest, CountryFlag) {
  struct Case {
    QString code, shown;
  };
  // The last three cases have lengths of 3, 0 and 1 and must come back as they are.
  for (const Case& c : {Case{"us", QString::fromUtf8("🇺🇸")}, Case{"US", QString::fromUtf8("🇺🇸")},
                        Case{"USA", "USA"}, Case{"", ""}, Case{"u", "u"}})
    EXPECT_EQ(countryFlag(c.code), c.shown) << c.code.toStdString();
}

TEST(CardRulesTest, SpeedChartPointsAndText) {
  EXPECT_EQ(speedChartPoints({}), (QVariantList{QVariantList{0, 0}, QVariantList{1, 0}}));
  EXPECT_EQ(speedText({}), QString::fromUtf8("0B↑   0B↓"));
  // The first sample plots 100 + 200 = 300 at x = 2, the second 1536 at x = 3. The text uses the
  // second alone: 1536 / 1024 = 1.5KB.
  const std::vector<model::TrafficSample> samples{model::TrafficSample(100, 200),
                                                  model::TrafficSample(1536, 0)};
  const QVariantList points = speedChartPoints(samples);
  ASSERT_EQ(points.size(), 4);
  EXPECT_EQ(points[2].toList(), (QVariantList{2.0, 300.0}));
  EXPECT_EQ(points[3].toList(), (QVariantList{3.0, 1536.0}));
  EXPECT_EQ(speedText(samples), QString::fromUtf8("1.5KB↑   0B↓"));
}

TEST(CardRulesTest, LegendNeedsTheWiderTextPlus24) {
  EXPECT_TRUE(legendFits(84, 60, 40));
  // Here the download text is the wider one: 60 + 24 = 84, just above the room of 83.5. Exactly 84
  // fits, as the line before shows.
  EXPECT_FALSE(legendFits(83.5, 40, 60));
  EXPECT_TRUE(legendFits(24, 0, 0));
}

TEST(CardRulesTest, FlipTurnsAboutTheCentreWithTheTilt) {
  // At rest the shown child is drawn as it is.
  const QPointF rest = flipMatrix(1, false, 200, 100).map(QPointF(10, 20));
  EXPECT_NEAR(rest.x(), 10, 1e-4);
  EXPECT_NEAR(rest.y(), 20, 1e-4);
  // Half way, and the child under at the start (its angle stops at pi/2): edge-on about the
  // vertical centre line.
  EXPECT_NEAR(flipMatrix(0.5, false, 200, 100).map(QPointF(0, 20)).x(), 100, 1e-3);
  // Unclamped, the angle would be pi at v = 0 and x = 0 would land at 200; stopped at pi/2 it
  // lands on the centre line at 100.
  EXPECT_NEAR(flipMatrix(0, true, 200, 100).map(QPointF(0, 20)).x(), 100, 1e-3);
  // The perspective entry: (|v - 0.5| - 0.5) * 0.003, negated under.
  EXPECT_NEAR(flipMatrix(0.25, false, 200, 100)(3, 0), -0.00075, 1e-7);
  // Worked out: |0.25 - 0.5| - 0.5 = -0.25, times 0.003 is -0.00075, and the child under gets the
  // opposite sign.
  EXPECT_NEAR(flipMatrix(0.25, true, 200, 100)(3, 0), 0.00075, 1e-7);
  EXPECT_NEAR(flipMatrix(0, false, 200, 100)(3, 0), 0, 1e-9);
}

TEST_F(CardsTest, SpeedCardFollowsTheRunTimeAndTheSamples) {
  SpeedCardModel card(state);
  int flips = 0;
  QObject::connect(&card, &SpeedCardModel::isStartChanged, [&] { ++flips; });
  EXPECT_FALSE(card.isStart());
  state.providers().runTimeProvider.Set(1000);
  state.providers().runTimeProvider.Set(2000);  // still running: no flip
  EXPECT_TRUE(card.isStart());
  EXPECT_EQ(flips, 1);
  // The card keeps no samples, so text() sees the appended one at once.
  controller::appendRing(state.providers().trafficsProvider, model::TrafficSample(1536, 0));
  EXPECT_EQ(card.text(), QString::fromUtf8("1.5KB↑   0B↓"));
  state.providers().runTimeProvider.Set(std::nullopt);
  EXPECT_EQ(flips, 2);
}

TEST_F(CardsTest, TrafficCardSlicesAndUnits) {
  TrafficCardModel card(state);
  EXPECT_EQ(card.upSlice(), card.downSlice());  // 0 and 0: two equal slices
  EXPECT_EQ(card.upSlice(), 1);
  // The slice is the raw byte count plus 1, 1537, whatever unit the number is shown in.
  state.providers().totalTrafficProvider.Set(model::TrafficSample(1536, 2 * 1024 * 1024));
  EXPECT_EQ(card.upNumber(), "1.5");
  EXPECT_EQ(card.upUnit(), "KB");
  EXPECT_EQ(card.downNumber(), "2");
  EXPECT_EQ(card.downUnit(), "MB");
  EXPECT_EQ(card.upSlice(), 1537);
}

TEST_F(CardsTest, OutboundModeStoresTheChosenModeAndFollowsThePatch) {
  OutboundModeModel card(state);
  EXPECT_EQ(card.modes(), (QStringList{"rule", "global", "direct"}));
  EXPECT_EQ(card.mode(), "rule");
  // The whole patch is compared with a copy that differs only in its mode, which proves that
  // choose() leaves the other settings alone.
  const model::VorneConfig before = state.providers().patchVorneConfigProvider.Read();
  card.choose(QString("global"));
  model::VorneConfig expected = before;
  expected.mode = model::Mode::global;
  EXPECT_EQ(state.providers().patchVorneConfigProvider.Read(), expected);
  EXPECT_EQ(card.mode(), "global");
  card.choose(QVariant());  // none: ignored
  card.choose(QString("bogus"));
  EXPECT_EQ(card.mode(), "global");
  // Changes the patch behind the card's back: mode() has to follow the provider, not the last
  // choice.
  controller::updateProviderState(state.providers().patchVorneConfigProvider, [](auto c) {
    c.mode = model::Mode::direct;
    return c;
  });
  EXPECT_EQ(card.mode(), "direct");
}

TEST_F(CardsTest, IntranetKinds) {
  IntranetIpModel card(state);
  struct Case {
    std::optional<std::string> ip;
    QString kind;
  };
  for (const Case& c : {Case{std::nullopt, "loading"}, Case{"", "none"},
                        Case{"192.168.1.5", "address"}}) {
    state.providers().localIpProvider.Set(c.ip);
    EXPECT_EQ(card.kind(), c.kind);
  }
  // The provider still holds the last case of the loop.
  EXPECT_EQ(card.address(), "192.168.1.5");
}

// The memory card over a scripted engine: each getMemory waits for the test's answer.
struct MemoryCardTest : CardsTest {
  // Builds an engine that does nothing by itself: queries wait on a slot, frames queue up, and the
  // resident size is fixed at 4096 bytes.
  MemoryCardModel::Engine Engine() {
    return {[this]() -> QCoro::Task<std::int64_t> {
              ++asks;
              auto slot = std::make_shared<controller::OneShot<std::int64_t>>();
              // Only a weak reference is kept. The waiting coroutine owns the slot, so Answer()
              // fails its assertion when no query is pending.
              answer = slot;
              auto v = co_await slot->Wait();
              co_return v.value_or(0);
            },
            [this] { ++gcs; }, [] { return std::int64_t{4096}; },
            [this](std::function<void()> fn) { frames.push_back(std::move(fn)); }};
  }
  void Frame() {
    // The queue is emptied before the callbacks run, so one that queues another frame adds it for
    // the next Frame() and does not disturb this loop.
    auto due = std::exchange(frames, {});
    for (auto& fn : due) fn();
  }
  void Answer(std::int64_t v) {
    auto slot = answer.lock();
    ASSERT_TRUE(slot);
    slot->Set(v);
    // Refresh arms its timer as its last step, after storing the value, so a pending timer shows
    // that the answer has been fully handled.
    controller::testing::SpinUntil([&] { return clock.PendingTimers() > 0; }, 2000);
  }
  int asks = 0, gcs = 0;
  std::weak_ptr<controller::OneShot<std::int64_t>> answer;
  std::vector<std::function<void()>> frames;
};

TEST_F(MemoryCardTest, RefreshesAfterTheFrameThenFiveSecondsAfterEachAnswer) {
  // The counts are compared with this snapshot after the card is gone, so objects left by other
  // tests do not matter.
  const auto before = ScreenState::liveCounts();
  {
    MemoryCardModel card(clock, Engine());
    EXPECT_EQ(asks, 0);  // waits for the first frame
    Frame();
    EXPECT_EQ(asks, 1);
    Answer(1000);
    EXPECT_EQ(memoryValue().value().value, 4096 + 1000);
    // 4096 + 1000 = 5096 bytes, and 5096 / 1024 = 4.977, shown as 4.98.
    EXPECT_EQ(card.number(), "4.98");
    EXPECT_EQ(card.unit(), "KB");
    // One millisecond short of the 5000: the timer has not fired, so no callback is queued and
    // Frame() has nothing to run.
    clock.Advance(Millis(4999));
    Frame();
    EXPECT_EQ(asks, 1);
    clock.Advance(Millis(1));
    // The timer only queues the refresh; the second query still needs this frame.
    Frame();
    EXPECT_EQ(asks, 2);
    Answer(0);  // the engine's time-out: an empty answer counts 0
    EXPECT_EQ(memoryValue().value().value, 4096);
    card.press();
    EXPECT_EQ(gcs, 1);
  }
  EXPECT_EQ(ScreenState::liveCounts(), before);  // no pending timer
  // The second answer had armed another 5 s timer, which must go with the card.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  Frame();  // a frame after the card went: nothing asked
  EXPECT_EQ(asks, 2);
}

}  // namespace
}  // namespace veyra::app::screens
