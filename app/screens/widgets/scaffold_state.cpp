/*
 * Holds what a page puts into its surrounding frame, such as title, app bar, search and keywords,
 * and offers lookups through the QQuickItem tree. Setters skip a value already in place, and
 * otherwise store it and signal; page actions, search handler and search mode share setAppBar.
 * Work that must wait for a drawn frame goes through runAfterFrame to the GlobalState's render
 * pause, which attachFrames feeds from the window's frameSwapped signal.
 */
#include "app/screens/widgets/scaffold_state.h"

#include <QJSEngine>
#include <QQmlEngine>

#include "app/controller/derived_providers.h"
#include "app/controller/global_state.h"
#include "app/controller/render_pause.h"
#include "app/model/enums.h"

namespace veyra::app::screens {
namespace {

// Every window's drawn frames tell the render pause once, however many frames it holds.
void attachFrames(QQuickWindow* window, controller::RenderPause* pause) {
  // The mark sits on the window itself, so a second ScaffoldState on the same window does not
  // connect it again.
  static const char* kAttached = "veyraFramesToPause";
  if (window == nullptr || window->property(kAttached).toBool()) return;
  window->setProperty(kAttached, true);
  // frameSwapped may come from the render thread; the pause lives on the UI thread.
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [pause] { pause->frameDrawn(); },
                   Qt::QueuedConnection);
}

bool sameHandler(const QJSValue& a, const QJSValue& b) {
  // Two non-callable values both mean no handler, so undefined replacing null sends no signal.
  if (!a.isCallable() && !b.isCallable()) return true;
  return a.strictlyEquals(b);
}

QJSValue noneIfNotCallable(const QJSValue& v) { return v.isCallable() ? v : QJSValue(); }

}  // namespace

ScaffoldState::ScaffoldState(QObject* parent)
    : QObject(parent), pause_(&controller::GlobalState::instance().renderPause()) {}

ScaffoldState::~ScaffoldState() { *alive_ = false; }

void ScaffoldState::setTitle(const QString& title) {
  if (titleSet_ && title == title_) return;
  const bool reset = titleSet_;
  titleSet_ = true;
  title_ = title;
  emit titleChanged();
  // The first title keeps parts that were set before it; a later, different title clears what the
  // previous page installed.
  if (!reset) return;
  setAppBar({}, QJSValue(), false);
  setPageFloatingButton(nullptr);
  setSearchText(QString());
  setKeywords({});
  setKeywordHandler(QJSValue());
}

void ScaffoldState::setAppBar(const QVariantList& actions, const QJSValue& onSearch,
                              bool searching) {
  if (actions == actions_ && sameHandler(onSearch, onSearch_) && searching == searching_) return;
  actions_ = actions;
  onSearch_ = noneIfNotCallable(onSearch);
  searching_ = searching;
  emit appBarChanged();
}

void ScaffoldState::setLoading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  emit loadingChanged();
}

void ScaffoldState::setKeywordHandler(const QJSValue& handler) {
  if (sameHandler(handler, keywordHandler_)) return;
  keywordHandler_ = noneIfNotCallable(handler);
  emit keywordHandlerChanged();
}

void ScaffoldState::setWindow(QQuickWindow* window) {
  if (window == window_) return;
  window_ = window;
  attachFrames(window, pause_);
  emit windowChanged();
}

void ScaffoldState::setPageActions(const QVariantList& actions) {
  setAppBar(actions, onSearch_, searching_);
}

void ScaffoldState::setPageFloatingButton(QQmlComponent* button) {
  if (button == floatingButton_) return;
  floatingButton_ = button;
  emit floatingButtonChanged();
}

void ScaffoldState::setPageSearchHandler(const QJSValue& handler) {
  setAppBar(actions_, handler, searching_);
}

void ScaffoldState::setKeywords(const QStringList& keywords) {
  if (keywords == keywords_) return;
  keywords_ = keywords;
  emit keywordsChanged();
  // The chips were rebuilt: the handler hears the list after the frame, once however many
  // changes that frame held.
  if (keywordCallPending_) return;
  // Adding two keywords before the next frame queues one call, which gets the final list.
  keywordCallPending_ = true;
  runAfterFrame([this] {
    // Reset before the call, so a change made inside the handler can queue the next one.
    keywordCallPending_ = false;
    if (!keywordHandler_.isCallable()) return;
    QJSEngine* engine = qjsEngine(this);
    const QJSValue list = engine ? engine->toScriptValue(keywords_) : QJSValue();
    keywordHandler_.call({list});
  });
}

void ScaffoldState::addPageKeyword(const QString& keyword) {
  if (keywords_.contains(keyword)) return;
  setKeywords(keywords_ + QStringList{keyword});
}

void ScaffoldState::removeKeyword(const QString& keyword) {
  QStringList rest = keywords_;
  rest.removeAll(keyword);
  setKeywords(rest);
}

void ScaffoldState::installPageParts(const QVariantList& actions, QQmlComponent* floatingButton,
                                     const QJSValue& searchHandler,
                                     const QJSValue& keywordHandler) {
  // The component may be destroyed before the frame; the QPointer then turns null and no button is
  // set.
  QPointer<QQmlComponent> button(floatingButton);
  runAfterFrame([this, actions, button, searchHandler, keywordHandler] {
    setPageActions(actions);
    setPageFloatingButton(button);
    setPageSearchHandler(searchHandler);
    setKeywordHandler(keywordHandler);
  });
}

void ScaffoldState::afterNextFrame(const QJSValue& fn) {
  if (!fn.isCallable()) return;
  runAfterFrame([fn]() mutable { fn.call(); });
}

void ScaffoldState::runAfterFrame(std::function<void()> fn) {
  // Only a weak reference is captured, so a task still queued when this object dies is skipped.
  std::weak_ptr<bool> alive = alive_;
  pause_->afterNextFrame([alive, fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
  // An idle window draws no frames, so one is requested; otherwise the task could wait
  // indefinitely.
  if (window_) window_->update();
}

void ScaffoldState::setFrameActions(const QVariantList& actions) {
  if (actions == frameActions_) return;
  frameActions_ = actions;
  emit appBarChanged();
}

void ScaffoldState::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  emit searchTextChanged();
}

void ScaffoldState::callSearch(const QString& text) {
  // The call goes through a copy, so a handler that replaces onSearch_ does not release the
  // function being run.
  if (onSearch_.isCallable()) QJSValue(onSearch_).call({QJSValue(text)});
}

void ScaffoldState::enterSearch() { setAppBar(actions_, onSearch_, true); }

void ScaffoldState::editSearch(const QString& text) {
  setSearchText(text);
  callSearch(text);
}

void ScaffoldState::leaveSearch() {
  setSearchText(QString());
  // The handler hears the empty text before the search mode ends, even if the text was already
  // empty.
  callSearch(QString());
  setAppBar(actions_, onSearch_, false);
}

void ScaffoldState::closeSearch() {
  // Closing takes two steps when there is text: with "ab" the first call clears it and keeps the
  // search open, the second ends the search without calling the handler.
  if (!searchText_.isEmpty()) {
    setSearchText(QString());
    callSearch(QString());
    return;
  }
  setAppBar(actions_, onSearch_, false);
}

bool ScaffoldState::handleBack() {
  if (!searching_) return false;
  leaveSearch();
  return true;
}

// PageFrame

QObject* PageFrame::commonScaffoldStateOf(QQuickItem* item) {
  for (QQuickItem* i = item; i != nullptr; i = i->parentItem()) {
    // An item without the property gives a null pointer here, and the walk goes on to its parent.
    if (auto* state = qobject_cast<ScaffoldState*>(i->property("scaffoldState").value<QObject*>()))
      return state;
  }
  return nullptr;
}

QQuickItem* PageFrame::nearestWith(QQuickItem* item, const QString& flag) {
  const QByteArray name = flag.toUtf8();
  for (QQuickItem* i = item; i != nullptr; i = i->parentItem())
    if (i->property(name.constData()).toBool()) return i;
  return nullptr;
}

QQuickItem* PageFrame::navigatorOf(QQuickItem* item) {
  // The class is matched by name, as QQuickStackView is not a public Qt class.
  for (QQuickItem* i = item; i != nullptr; i = i->parentItem())
    if (i->inherits("QQuickStackView")) return i;
  return nullptr;
}

QQuickItem* PageFrame::rootItemOf(QQuickItem* item) {
  if (item == nullptr) return nullptr;
  // Without a window content is null, and the loop climbs to the topmost ancestor instead of
  // stopping below the content item.
  QQuickItem* content = item->window() ? item->window()->contentItem() : nullptr;
  QQuickItem* i = item;
  while (i->parentItem() != nullptr && i->parentItem() != content) i = i->parentItem();
  return i;
}

QString PageFrame::viewModeOf(double width) {
  const std::string_view name = model::ValueName(controller::viewModeOf(width));
  // A string_view need not end in a null character, so the length is passed along.
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

bool PageFrame::isMobile(double width) {
  return controller::viewModeOf(width) == model::ViewMode::mobile;
}

}  // namespace veyra::app::screens
