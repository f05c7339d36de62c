/*
 * Covers the logs screen from its pure helpers (filter, time format, throttle, height cache) up to
 * the page model and the export action. Time and frames are driven by hand: a pushed line goes
 * into logsProvider, the throttle holds the change until the manual clock passes 300 ms, and the
 * page's update then waits in `frames` until Frame() runs it. Page tests that expect new lines
 * therefore advance the clock first and call Frame() second. Filters, widths and the current page
 * are read back without either step.
 */
#include "app/screens/logs_page_model.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/controller/app_controller.h"
#include "app/controller/app_providers.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/model/app_state.h"

namespace veyra::app::screens {
namespace {

using controller::ManualClock;
using controller::Millis;
using model::Log;
using model::LogLevel;

Log Line(LogLevel level, std::optional<std::string> payload) {
  return Log(level, std::move(payload));
}

TEST(LogsFilter, KeywordsMustAllBeTheLevelAndTheQueryLooksInPayloadThenLevel) {
  const Log warning = Line(LogLevel::warning, "dial failed");
  const Log info = Line(LogLevel::info, "xabcx");
  // No payload at all, so a query can match this line through its level name alone: "err" finds it
  // and "dial" does not.
  const Log bare = Line(LogLevel::error, std::nullopt);
  struct Row {
    const char* name;
    // A line has one level and has to satisfy the whole list, so two different levels shut out all
    // three lines, while the same level given twice acts like one.
    QStringList keywords;
    QString query;
    std::vector<bool> passes;  // warning, info, bare
  } rows[] = {
      {"no filter", {}, "", {true, true, true}},
      {"two levels keep nothing", {"info", "error"}, "", {false, false, false}},
      {"one level", {"warning"}, "", {true, false, false}},
      {"the same keyword twice", {"warning", "warning"}, "", {true, false, false}},
      {"level name in upper case", {}, "WARN", {true, false, false}},
      {"payload in another case", {}, "ABC", {false, true, false}},
      {"no payload: the level's name", {}, "err", {false, false, true}},
      {"no payload: not in the level", {}, "dial", {true, false, false}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(logPasses(warning, r.keywords, r.query), r.passes[0]) << r.name;
    EXPECT_EQ(logPasses(info, r.keywords, r.query), r.passes[1]) << r.name;
    EXPECT_EQ(logPasses(bare, r.keywords, r.query), r.passes[2]) << r.name;
  }
}

TEST(LogsTime, MillisecondsAlwaysMicrosecondsOnlyWhenNotZero) {
  // The parse result is dereferenced unchecked, so the strings passed here must be valid ISO
  // times.
  const auto at = [](const char* iso) { return formatLogTime(*model::DateTime::Parse(iso)); };
  EXPECT_EQ(at("2024-05-01T09:30:05.123"), "2024-05-01 09:30:05.123");
  // Six digits ending in 000 are cut to milliseconds; with .123456 the 456 microseconds are not
  // zero and all six digits stay.
  EXPECT_EQ(at("2024-05-01T09:30:05.123000"), "2024-05-01 09:30:05.123");
  EXPECT_EQ(at("2024-05-01T09:30:05.123456"), "2024-05-01 09:30:05.123456");
  EXPECT_EQ(at("2024-05-01T09:30:05"), "2024-05-01 09:30:05.000");
}

TEST(KeyedThrottle, APendingTagDoesNothingAndTheTimerGoesBeforeTheActionRuns) {
  ManualClock clock;
  KeyedThrottle throttle(clock);
  int runs = 0;
  // Both flags start true, so the later EXPECT_FALSE checks hold only if the action really ran and
  // wrote to them.
  bool pendingInside = true;
  bool rearmed = true;
  // The return value tells whether the tag was already pending: false means this call armed the
  // timer, true means the call was dropped.
  EXPECT_FALSE(throttle.throttle(
      "logs",
      [&] {
        ++runs;
        pendingInside = throttle.pending("logs");
        // Arming the same tag from inside its own action works because the tag is no longer
        // pending by then. This second run falls due 300 ms later, at 600 ms.
        rearmed = throttle.throttle(
            "logs", [&] { ++runs; }, Millis(300));
      },
      Millis(300)));
  // Adds 100 rather than 1, so if this dropped action ever ran, `runs` would show it plainly.
  EXPECT_TRUE(throttle.throttle(
      "logs", [&] { runs += 100; }, Millis(300)));
  // Tags are independent: "other" arms its own timer while "logs" is still pending.
  EXPECT_FALSE(throttle.throttle(
      "other", [] {}, Millis(10)));
  // One millisecond short of the delay; the next single step reaches 300 ms and fires.
  clock.Advance(Millis(299));
  EXPECT_EQ(runs, 0);
  clock.Advance(Millis(1));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(pendingInside);
  EXPECT_FALSE(rearmed);  // armed again from inside the action
  clock.Advance(Millis(300));
  EXPECT_EQ(runs, 2);
}

TEST(RowHeightCache, HoldsAThousandAndDropsTheOldestFirst) {
  RowHeightCache cache;
  int measured = 0;
  const auto measure = [&](const QString& p) {
    ++measured;
    return double(p.size());
  };
  for (int i = 0; i < 1000; ++i) cache.heightOf(QString::number(i), measure);
  EXPECT_EQ(cache.size(), 1000u);
  // The height is the text's length, so "0" gives 1. `measured` staying at 1000 shows that the
  // value came from the cache.
  EXPECT_EQ(cache.heightOf("0", measure), 1);
  EXPECT_EQ(measured, 1000);  // cached
  // The 1001st text pushes out "0" although it was read a moment ago: age counts from insertion,
  // and a read does not renew it.
  cache.heightOf("new", measure);
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_FALSE(cache.find("0"));
  EXPECT_TRUE(cache.find("1"));
  EXPECT_TRUE(cache.find("new"));
}

class LogsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    state.setConfig(model::Config{});
    state.setAppState(model::InitialAppState(1200, 6));
  }
  // The callbacks capture the fixture, so a page built from these parts must not use them after
  // the test's fixture is gone.
  LogsPageDeps Deps() {
    LogsPageDeps d;
    d.state = &state;
    d.throttle = &throttle;
    d.afterFrame = [this](std::function<void()> fn) { frames.push_back(std::move(fn)); };
    // A made-up text measure: 10 units a character, 20 for a line, with the quotient truncated.
    // Six characters at width 50 give 60 / 50 = 1, so 20 * (1 + 1) = 40. The lower bound of 1
    // keeps a zero width from dividing by zero.
    d.measure = [this](const QString& text, double width) {
      ++measures;
      return 20.0 * (1 + int(text.size() * 10 / std::max(width, 1.0)));
    };
    d.lineHeight = [](const QString& style) { return style == "bodySmall" ? 16.0 : 20.0; };
    return d;
  }
  // Takes the queue out before running it, so a callback that asks for another frame lands in the
  // emptied `frames` and waits for the next call instead of growing the vector under the loop.
  void Frame() {
    auto pending = std::move(frames);
    frames.clear();
    for (auto& fn : pending) fn();
  }
  // Numbering continues across calls through `next`, so a payload tells a line's place in the
  // whole sequence of the test.
  void Push(int n, LogLevel level = LogLevel::info) {
    for (int i = 0; i < n; ++i)
      controller::appendRing(state.providers().logsProvider,
                             Line(level, "line " + std::to_string(next++)));
  }
  QString Payload(const LogsModel& m, int row) {
    return m.data(m.index(row), LogsModel::PayloadRole).toString();
  }

  // Declared first because the state and the throttle are built from it; it is also destroyed
  // after them.
  ManualClock clock;
  controller::GlobalState state{clock, []() -> QCoro::Task<bool> { co_return true; }};
  KeyedThrottle throttle{clock};
  std::vector<std::function<void()>> frames;
  int measures = 0;
  int next = 0;
};

TEST_F(LogsPage, AFloodWithinTheWindowIsOneUpdateWithTheLatestList) {
  Push(3);
  LogsPageModel page(Deps(), clock);
  EXPECT_EQ(page.count(), 3);  // the current lines at once
  int updates = 0;
  QObject::connect(&page, &LogsPageModel::logsChanged, [&] { ++updates; });
  // 50 pushes 5 ms apart take 250 ms, which stays inside the 300 ms window; the further 50 ms
  // below completes it. The 3 first lines plus 50 make 53, numbered 0 to 52.
  for (int i = 0; i < 50; ++i) {
    Push(1);
    clock.Advance(Millis(5));
  }
  EXPECT_EQ(updates, 0);
  clock.Advance(Millis(50));  // the window ends; the holder waits for the frame
  EXPECT_EQ(updates, 0);
  Frame();
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(page.count(), 53);
  EXPECT_EQ(Payload(*page.model(), 52), "line 52");

  // The same lines in a new list: nothing is scheduled.
  const auto& ring = state.providers().logsProvider.Read();
  // Equal lines in a separately built list: what counts as a change is the content, not which list
  // object holds it.
  model::SharedList<Log> same(1000);
  for (const auto& l : *ring) same = same.Append(l);
  state.providers().logsProvider.Set(same);
  clock.Advance(Millis(1000));
  Frame();
  EXPECT_EQ(updates, 1);
  EXPECT_FALSE(throttle.pending("logs"));
}

TEST_F(LogsPage, ARingOfAThousandShowsTheLastThousand) {
  LogsPageModel page(Deps(), clock);
  Push(1001);
  clock.Advance(Millis(300));
  Frame();
  EXPECT_EQ(page.count(), 1000);
  EXPECT_EQ(Payload(*page.model(), 0), "line 1");
  EXPECT_EQ(Payload(*page.model(), 999), "line 1000");
  // One more line moves rows instead of rebuilding the list.
  int resets = 0;
  // A model reset makes an attached view discard what it knows of the rows, so a full ring must
  // shift its rows without one.
  QObject::connect(page.model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  Push(1);
  clock.Advance(Millis(300));
  Frame();
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(Payload(*page.model(), 999), "line 1001");
}

TEST_F(LogsPage, FiltersFollowTheHandlersAndHeightsFollowTheFormula) {
  Push(2, LogLevel::info);
  Push(1, LogLevel::warning);
  LogsPageModel page(Deps(), clock);
  page.setKeywords({"warning"});
  EXPECT_EQ(page.count(), 1);
  page.setKeywords({});
  page.setQuery("LINE 1");
  EXPECT_EQ(page.count(), 1);
  page.setQuery("");

  page.setListWidth(100);
  // "line 0" is 6 characters: 20 * (1 + 60 / 100) = 20; + 16 + 8 + 20 + 40.
  EXPECT_EQ(page.model()->rowHeight(0), 20 + 16 + 8 + 20 + 40);
  EXPECT_EQ(page.model()->data(page.model()->index(0), LogsModel::HeightRole).toDouble(), 104);
  // The direct call and the HeightRole read above share one cache entry, so asking again must
  // leave the counter alone.
  const int measured = measures;
  page.model()->rowHeight(0);
  EXPECT_EQ(measures, measured);  // cached
  EXPECT_EQ(page.cache().size(), 1u);
  // A height depends on the wrapping width, so a new width has to empty the cache before the next
  // row is measured.
  page.setListWidth(50);  // 60 / 50: two lines
  EXPECT_EQ(page.cache().size(), 0u);
  EXPECT_EQ(page.model()->rowHeight(0), 40 + 16 + 8 + 20 + 40);
}

TEST_F(LogsPage, CurrentForLogsAndForToolsOnlyAtMobileWidth) {
  LogsPageModel page(Deps(), clock);
  auto& p = state.providers();
  struct Row {
    model::PageLabel label;
    double width;
    bool current;
  } rows[] = {
      {model::PageLabel::logs, 1200, true}, {model::PageLabel::tools, 1200, false},
      {model::PageLabel::tools, 420, true}, {model::PageLabel::dashboard, 420, false},
      {model::PageLabel::logs, 420, true},
  };
  for (const auto& r : rows) {
    // Both inputs are set for each row, so no row leans on what the one before it left. One page
    // object follows all the changes.
    p.viewWidthProvider.Set(r.width);
    p.currentPageLabelProvider.Set(r.label);
    EXPECT_EQ(page.current(), r.current) << model::ToString(r.label) << " " << r.width;
  }
}

TEST_F(LogsPage, OpensAtTheRememberedOffsetOrAtTheNewestEnd) {
  // The offset is kept on the class, so page objects made later pick it up. 350 comes back
  // unchanged, while 0 counts as nothing remembered and yields a negative offset.
  LogsPageModel::setRememberedOffset(350);
  EXPECT_EQ(LogsPageModel(Deps(), clock).initialOffset(), 350);
  LogsPageModel::setRememberedOffset(0);
  EXPECT_LT(LogsPageModel(Deps(), clock).initialOffset(), 0);
}

TEST_F(LogsPage, ClosingGivesBackItsListenersAndAPendingUpdateDoesNothing) {
  const auto before = ScreenState::liveCounts();
  {
    LogsPageModel page(Deps(), clock);
    Push(1);
  }
  EXPECT_EQ(ScreenState::liveCounts(), before);
  // No expectation follows: the point is that the late action and the frame run without using the
  // destroyed page.
  clock.Advance(Millis(300));  // the throttle outlives the page
  Frame();
}

// The export action over the controller's export: the loading wrapper titled "Export logs",
// then "Export Success" under "tip" only when a file was written.
TEST_F(LogsPage, ExportShowsSuccessOnlyForAWrittenFile) {
  QTemporaryDir dir;
  controller::testing::RecordingSaveDialog save;
  controller::ControllerDeps cd;
  cd.saveDialog = &save;
  controller::AppController app(state, std::move(cd));
  Push(2);
  // Collects both outcomes as title and text: errors from the loading wrapper and messages from
  // showMessage.
  std::vector<std::pair<QString, QString>> shown;
  auto deps = Deps();
  deps.exportLogs = [&app] { return app.exportLogsToFile(); };
  // Reports an error under the wrapper's title and returns no value; otherwise it hands on the
  // bool. `work` and `title` are taken by value, so they live in the coroutine's frame across the
  // await.
  deps.runWithLoading = [&](QObject*, std::function<QCoro::Task<Result<bool>>()> work,
                            QString title) -> QCoro::Task<std::optional<bool>> {
    auto r = co_await work();
    if (!r) {
      shown.emplace_back(title, QString::fromStdString(r.error().Message()));
      co_return std::nullopt;
    }
    co_return *r;
  };
  deps.showMessage = [&](QString title, QString text) { shown.emplace_back(title, text); };
  LogsPageModel page(deps, clock);
  QObject frame;
  const auto run = [&](std::optional<std::string> path) {
    shown.clear();
    save.path = path;
    page.exportLogs(&frame);
    // The export finishes through the event loop. With no path nothing is expected to appear, so
    // the wait is a short fixed 300 ms; with a path it ends at the first message.
    controller::testing::SpinUntil([&] { return !shown.empty(); }, path ? 5000 : 300);
  };

  run(std::nullopt);
  EXPECT_TRUE(shown.empty());

  const std::string target = (dir.path() + "/out.log").toStdString();
  run(target);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], std::make_pair(QString("tip"), QString("Export Success")));
  ASSERT_FALSE(save.suggested.empty());
  const QString name = QString::fromStdString(save.suggested.back());
  EXPECT_TRUE(QRegularExpression("^Quillan_\\d{4}-\\d{2}-\\d{2}\\.log$").match(name).hasMatch())
      << name.toStdString();
  QFile written(QString::fromStdString(target));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  // The newline separates the lines and does not follow the last one, so two lines hold one.
  EXPECT_EQ(written.readAll().count('\n'), 1);  // two lines

  // The directory does not exist, so writing fails. A single entry shows that the success message
  // did not come as well.
  run((dir.path() + "/missing/dir/out.log").toStdString());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Export logs");
  EXPECT_FALSE(shown[0].second.isEmpty());

  shown.clear();
  // save.path still names the missing directory, so an export that did start would leave an error
  // in `shown`.
  page.exportLogs(nullptr);  // no frame: nothing
  controller::testing::SpinUntil([] { return false; }, 50);
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace veyra::app::screens
