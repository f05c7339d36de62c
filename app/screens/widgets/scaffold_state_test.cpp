/*
 * Drives the page frame's state from C++ and checks what it stores, signals and calls back. The
 * fixture wires one state to a render pause stepped by hand and to a JavaScript array in which
 * handlers log their calls. Work that the state queues for after a frame runs when a test calls
 * frameDrawn(), so checks before and after that call tell immediate effects from deferred ones.
 * The width classes at the end are static functions and need no fixture.
 */
#include "app/screens/widgets/scaffold_state.h"

#include <gtest/gtest.h>

#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include "app/controller/clock.h"
#include "app/controller/debouncer.h"
#include "app/controller/render_pause.h"

namespace veyra::app::screens {
namespace {

using controller::ManualClock;

// Member order matters: the state is destroyed before the pause it queues on and before the engine
// that its stored QJSValue handlers belong to.
class ScaffoldStateTest : public testing::Test {
 protected:
  ScaffoldStateTest() {
    // Has to precede newQObject(): a parentless QObject would otherwise belong to the JavaScript
    // collector, which could delete this member.
    QJSEngine::setObjectOwnership(&state, QJSEngine::CppOwnership);
    engine.globalObject().setProperty(QStringLiteral("frame"), engine.newQObject(&state));
    engine.evaluate(QStringLiteral("var calls = []"));
    state.setRenderPause(&pause);
    // Starts from a titled page, so a later setTitle("B") is a change from one title to another.
    state.setTitle(QStringLiteral("A"));
  }
  // A callable that records its argument in `calls` under the tag.
  QJSValue recorder(const QString& tag) {
    // JavaScript concatenation turns the argument into text, so a keyword list arrives as its
    // items joined by commas: tag "keys" with the list ["AB"] logs "keys:AB".
    return engine.evaluate(QStringLiteral("(function(a){ calls.push('%1:' + a) })").arg(tag));
  }
  // Reads the whole log without emptying it; entries pile up over a test, so later checks skip the
  // ones already seen.
  QStringList calls() { return engine.evaluate(QStringLiteral("calls")).toVariant().toStringList(); }

  QQmlEngine engine;
  ManualClock clock;
  controller::Debouncer debouncer{clock};
  controller::RenderPause pause{debouncer, {}};
  ScaffoldState state;
  // Empty components, never instantiated: the tests only compare their addresses.
  QQmlComponent buttonA{&engine}, buttonB{&engine};
};

TEST_F(ScaffoldStateTest, NewTitleClearsWhatThePageInstalledInOrder) {
  // Every holder must hold something before the title changes. Holders are silent when nothing
  // changes, so one left empty would be missing from the recorded order.
  state.setPageActions({QVariant::fromValue<QObject*>(&buttonA)});
  state.setPageSearchHandler(recorder("search"));
  state.setPageFloatingButton(&buttonB);
  state.addPageKeyword(QStringLiteral("ab"));
  state.setKeywordHandler(recorder("keys"));
  state.enterSearch();
  state.editSearch(QStringLiteral("x"));

  // Connected only after the setup above, so the list holds just the signals of the title change.
  QStringList order;
  for (auto [signal, name] :
       {std::pair{&ScaffoldState::appBarChanged, "appBar"},
        std::pair{&ScaffoldState::floatingButtonChanged, "floatingButton"},
        std::pair{&ScaffoldState::searchTextChanged, "searchText"},
        std::pair{&ScaffoldState::keywordsChanged, "keywords"},
        std::pair{&ScaffoldState::keywordHandlerChanged, "keywordHandler"}})
    QObject::connect(&state, signal, [&order, name] { order << QString::fromLatin1(name); });
  state.setTitle(QStringLiteral("B"));

  // "appBar" appears once although actions, search handler and search mode all reset: the three
  // share one signal and change in one step.
  EXPECT_EQ(order, (QStringList{"appBar", "floatingButton", "searchText", "keywords",
                                "keywordHandler"}));
  EXPECT_FALSE(state.hasSearch());
  EXPECT_FALSE(state.searching());
  EXPECT_TRUE(state.actions().isEmpty());
  EXPECT_EQ(state.floatingButton(), nullptr);
  EXPECT_TRUE(state.searchText().isEmpty());
  EXPECT_TRUE(state.keywords().isEmpty());
  EXPECT_FALSE(state.keywordHandler().isCallable());

  // The same title again is the same page: nothing is cleared.
  state.setPageSearchHandler(recorder("search"));
  // Created after the handler is reinstalled, so that installation is not counted.
  QSignalSpy appBar(&state, &ScaffoldState::appBarChanged);
  state.setTitle(QStringLiteral("B"));
  EXPECT_TRUE(state.hasSearch());
  EXPECT_EQ(appBar.count(), 0);
}

TEST_F(ScaffoldStateTest, HoldersNotifyOnlyOnRealChange) {
  QSignalSpy button(&state, &ScaffoldState::floatingButtonChanged);
  QSignalSpy appBar(&state, &ScaffoldState::appBarChanged);
  QSignalSpy loading(&state, &ScaffoldState::loadingChanged);
  state.setPageFloatingButton(&buttonA);
  state.setPageFloatingButton(&buttonA);
  // One function value is passed twice on purpose; a second recorder() call would create a
  // different function object and thus a real change.
  const QJSValue handler = recorder("s");
  state.setPageSearchHandler(handler);
  state.setPageSearchHandler(handler);
  state.setPageSearchHandler(QJSValue());
  state.setPageSearchHandler(QJSValue(QJSValue::NullValue));  // none either way
  state.setPageActions({});
  state.setLoading(true);
  state.setLoading(true);
  EXPECT_EQ(button.count(), 1);
  // Two changes count: installing the handler and removing it. Null after undefined, and empty
  // actions over empty actions, leave the app bar as it was.
  EXPECT_EQ(appBar.count(), 2);
  EXPECT_EQ(loading.count(), 1);
}

TEST_F(ScaffoldStateTest, KeywordsAreExactAndTheHandlerHearsThemAfterTheFrame) {
  QSignalSpy keywords(&state, &ScaffoldState::keywordsChanged);
  state.addPageKeyword(QStringLiteral("ab"));
  state.addPageKeyword(QStringLiteral("ab"));
  EXPECT_EQ(state.keywords(), QStringList{"ab"});
  state.addPageKeyword(QStringLiteral("AB"));
  EXPECT_EQ(state.keywords(), (QStringList{"ab", "AB"}));
  EXPECT_EQ(keywords.count(), 2);
  // Lets the frame for both additions pass before a handler exists, so the single call expected
  // further down can only come from the removal.
  pause.frameDrawn();  // the handler was not set: nothing

  state.setKeywordHandler(recorder("keys"));
  // Removal matches case as well, so "AB" stays and is what the handler receives.
  state.removeKeyword(QStringLiteral("ab"));
  EXPECT_EQ(calls(), QStringList{});  // never during the build
  pause.frameDrawn();
  EXPECT_EQ(calls(), QStringList{"keys:AB"});
  pause.frameDrawn();
  EXPECT_EQ(calls(), QStringList{"keys:AB"});  // once
}

TEST_F(ScaffoldStateTest, SearchCloseBackAndEdits) {
  state.setPageSearchHandler(recorder("s"));
  state.enterSearch();
  EXPECT_TRUE(state.searching());
  // Spaces and capitals must reach the handler untouched, hence the entry "s: Ab " in the log
  // below.
  state.editSearch(QStringLiteral(" Ab "));
  state.editSearch(QStringLiteral("ab"));
  state.closeSearch();  // non-empty: empties and tells the page
  EXPECT_TRUE(state.searchText().isEmpty());
  EXPECT_TRUE(state.searching());
  state.closeSearch();  // empty: leaves without a further call
  EXPECT_FALSE(state.searching());
  EXPECT_EQ(calls(), (QStringList{"s: Ab ", "s:ab", "s:"}));

  // Back while searching leaves search mode (the leading arrow's way); then it pops.
  state.enterSearch();
  state.editSearch(QStringLiteral("q"));
  EXPECT_TRUE(state.handleBack());
  EXPECT_FALSE(state.searching());
  EXPECT_TRUE(state.searchText().isEmpty());
  // Skips the three calls checked above. Back empties the field and leaves search mode in one
  // step, where the close button needed two presses.
  EXPECT_EQ(calls().mid(3), (QStringList{"s:q", "s:"}));
  EXPECT_FALSE(state.handleBack());
}

TEST_F(ScaffoldStateTest, ShownActionsAndInstallsAfterTheFrame) {
  const QVariantList frame{QVariant::fromValue<QObject*>(&buttonB)};
  const QVariantList page{QVariant::fromValue<QObject*>(&buttonA)};
  EXPECT_EQ(state.shownActions(), QVariantList{});
  state.setFrameActions(frame);
  EXPECT_EQ(state.shownActions(), frame);

  // The undefined last argument stands for a page without a keyword handler.
  state.installPageParts(page, &buttonB, recorder("s"), QJSValue());
  EXPECT_TRUE(state.actions().isEmpty());  // not before the frame
  pause.frameDrawn();
  // The page's actions replace the frame's rather than joining them; the frame's stay stored for
  // when the page has none.
  EXPECT_EQ(state.shownActions(), page);
  EXPECT_EQ(state.floatingButton(), &buttonB);
  EXPECT_TRUE(state.hasSearch());
}

TEST_F(ScaffoldStateTest, QueuedWorkOfAGoneFrameIsDropped) {
  // Held on the heap so it can be destroyed while its work is still queued on the fixture's pause,
  // which lives on.
  auto gone = std::make_unique<ScaffoldState>();
  gone->setRenderPause(&pause);
  gone->installPageParts({}, &buttonA, QJSValue(), QJSValue());
  gone.reset();
  // Runs the queued work after its state is gone. The test has no value to compare: it fails by
  // crashing or by a sanitizer report.
  pause.frameDrawn();  // no use after free (ASan)
  SUCCEED();
}

TEST(PageFrame, ViewModeBoundaries) {
  // Both limits belong to the narrower class. NaN compares false with 600 and with 840, so it
  // falls through to "desktop".
  const std::pair<double, const char*> cases[] = {
      {600, "mobile"}, {600.5, "laptop"}, {840, "laptop"}, {841, "desktop"},
      {std::nan(""), "desktop"}};
  for (auto [width, mode] : cases) EXPECT_EQ(PageFrame::viewModeOf(width), mode) << width;
}

}  // namespace
}  // namespace veyra::app::screens
