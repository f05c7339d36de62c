// The page frame's state: what the current page installs (title-bar actions, search handler,
// floating button, keyword handler), the keyword chips, the loading flag and the search field.
// Every holder notifies only on a real change; a new title clears what the last page installed.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::controller {
class RenderPause;
}

namespace veyra::app::screens {

class ScaffoldState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
  // App-bar state: the installed actions (components), the search handler, search mode.
  Q_PROPERTY(QVariantList actions READ actions NOTIFY appBarChanged)
  Q_PROPERTY(QJSValue searchHandler READ searchHandler NOTIFY appBarChanged)
  Q_PROPERTY(bool hasSearch READ hasSearch NOTIFY appBarChanged)
  Q_PROPERTY(bool searching READ searching NOTIFY appBarChanged)
  // The frame's own title-bar actions, and what the title bar shows: the installed actions,
  // else the frame's.
  Q_PROPERTY(QVariantList frameActions READ frameActions WRITE setFrameActions NOTIFY
                 appBarChanged)
  Q_PROPERTY(QVariantList shownActions READ shownActions NOTIFY appBarChanged)
  Q_PROPERTY(QQmlComponent* floatingButton READ floatingButton NOTIFY floatingButtonChanged)
  Q_PROPERTY(QStringList keywords READ keywords NOTIFY keywordsChanged)
  Q_PROPERTY(bool loading READ loading WRITE setLoading NOTIFY loadingChanged)
  Q_PROPERTY(QString searchText READ searchText NOTIFY searchTextChanged)
  // onKeywordsUpdate: called after the frame that shows a new keyword list.
  Q_PROPERTY(QJSValue keywordHandler READ keywordHandler WRITE setKeywordHandler NOTIFY
                 keywordHandlerChanged)
  // The window whose drawn frames run the after-frame work.
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

 public:
  explicit ScaffoldState(QObject* parent = nullptr);
  ~ScaffoldState() override;

  // Tests hand their own pause; the default is the app's.
  void setRenderPause(controller::RenderPause* pause) { pause_ = pause; }

  QString title() const { return title_; }
  // A different title resets, in order: app-bar state, floating button, search text,
  // keywords, keyword handler.
  void setTitle(const QString& title);

  QVariantList actions() const { return actions_; }
  QJSValue searchHandler() const { return onSearch_; }
  bool hasSearch() const { return onSearch_.isCallable(); }
  bool searching() const { return searching_; }
  QQmlComponent* floatingButton() const { return floatingButton_; }
  QStringList keywords() const { return keywords_; }
  bool loading() const { return loading_; }
  void setLoading(bool loading);
  QString searchText() const { return searchText_; }
  QJSValue keywordHandler() const { return keywordHandler_; }
  void setKeywordHandler(const QJSValue& handler);
  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);

  Q_INVOKABLE void setPageActions(const QVariantList& actions);
  Q_INVOKABLE void setPageFloatingButton(QQmlComponent* button);
  Q_INVOKABLE void setPageSearchHandler(const QJSValue& handler);
  // Appends the text unless the keywords hold it already (case-sensitive).
  Q_INVOKABLE void addPageKeyword(const QString& keyword);
  // A chip's delete control.
  Q_INVOKABLE void removeKeyword(const QString& keyword);
  // What a page installs when it becomes current, run after the next frame in the order
  // actions, floating button, search handler, keyword handler.
  Q_INVOKABLE void installPageParts(const QVariantList& actions, QQmlComponent* floatingButton,
                                    const QJSValue& searchHandler,
                                    const QJSValue& keywordHandler);
  // Runs `fn` (a callable) after the next frame.
  Q_INVOKABLE void afterNextFrame(const QJSValue& fn);

  QVariantList frameActions() const { return frameActions_; }
  void setFrameActions(const QVariantList& actions);
  QVariantList shownActions() const { return actions_.isEmpty() ? frameActions_ : actions_; }

  // Search mode.
  Q_INVOKABLE void enterSearch();
  // An edit of the field: onSearch gets the whole text, unchanged.
  Q_INVOKABLE void editSearch(const QString& text);
  // The leading back arrow: empties the field, onSearch(""), leaves search mode.
  Q_INVOKABLE void leaveSearch();
  // The close button: empties a non-empty field (onSearch("")), else leaves without a call.
  Q_INVOKABLE void closeSearch();
  // The system back action: true when it only left search mode, false when the route pops.
  Q_INVOKABLE bool handleBack();

 signals:
  void titleChanged();
  void appBarChanged();
  void floatingButtonChanged();
  void keywordsChanged();
  void loadingChanged();
  void searchTextChanged();
  void keywordHandlerChanged();
  void windowChanged();

 private:
  void setAppBar(const QVariantList& actions, const QJSValue& onSearch, bool searching);
  void setKeywords(const QStringList& keywords);
  void setSearchText(const QString& text);
  void callSearch(const QString& text);
  void runAfterFrame(std::function<void()> fn);

  controller::RenderPause* pause_;
  QPointer<QQuickWindow> window_;
  QString title_;
  bool titleSet_ = false;
  QVariantList actions_;
  QVariantList frameActions_;
  QJSValue onSearch_;
  bool searching_ = false;
  QPointer<QQmlComponent> floatingButton_;
  QStringList keywords_;
  bool loading_ = false;
  QString searchText_;
  QJSValue keywordHandler_;
  bool keywordCallPending_ = false;
  // Outlives this state, so work queued on the pause can tell that it is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// QML helpers of the frame: the nearest frame state and the width classes.
class PageFrame : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // The state of the nearest CommonScaffold above the item (its `scaffoldState`), or null.
  Q_INVOKABLE static QObject* commonScaffoldStateOf(QQuickItem* item);
  // The nearest item at or above `item` whose boolean property `flag` is true (routes mark
  // themselves with isAppRoute), or null.
  Q_INVOKABLE static QQuickItem* nearestWith(QQuickItem* item, const QString& flag);
  // The nearest StackView at or above the item (the navigator), or null.
  Q_INVOKABLE static QQuickItem* navigatorOf(QQuickItem* item);
  // The item under the window's content item that holds `item`: where sheets are parented.
  Q_INVOKABLE static QQuickItem* rootItemOf(QQuickItem* item);
  // "mobile" (<= 600), "laptop" (<= 840) or "desktop".
  Q_INVOKABLE static QString viewModeOf(double width);
  Q_INVOKABLE static bool isMobile(double width);
};

}  // namespace veyra::app::screens
