// What the root views read and call: the shown navigation items and the current page, the view
// mode and the label switch, the root navigator, the window frame's predicate, and the writes
// that wait for the frame (width, navigation size). The main window installs the instance; QML
// files loaded without one (tests, scenes) get a standalone root over defaults.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>

#include "app/controller/derived.h"
#include "app/controller/global_state.h"
#include "app/controller/navigation.h"
#include "app/screens/route_stack.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::controller {
class AppController;
}

namespace veyra::app::screens {

// The state's app controller when it is the App's one; none before it is set.
controller::AppController* appControllerOf(controller::GlobalState& state);

// RenderPause's frames from a QQuickWindow: a swapped frame is a drawn one, a request updates
// the window; while held, nothing is requested or reported and the root's animations stop.
class QuickFrameSource final : public QObject, public controller::FrameSource {
 public:
  QuickFrameSource(QQuickWindow* window, controller::RenderPause& pause);
  ~QuickFrameSource() override;
  void holdFrames() override { held_ = true; }
  void releaseFrames() override { held_ = false; }
  void requestFrame() override;
  bool held() const { return held_; }

 private:
  QPointer<QQuickWindow> window_;
  controller::RenderPause& pause_;
  bool held_ = false;
};

struct AppRootHooks {
  // The login page's start-up; none: enterHome at once.
  std::function<void()> initLoginPage;
  // The hand-over to the home page; none: the home route only.
  std::function<void()> enterHome;
  // The text height cache of the view controller.
  std::function<double(const QString&)> textHeight;
  // The app controller's start or stop; the caller does not wait for it.
  std::function<void(bool isStart)> setRunning;
  // isCurrentPageProvider of the derived providers; none without them.
  std::function<controller::Derived<bool>*(model::PageLabel)> isCurrentPage;
};

class AppRoot final : public QObject, public controller::HomePageController {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY currentIndexChanged)
  Q_PROPERTY(QString viewMode READ viewMode NOTIFY viewModeChanged)
  Q_PROPERTY(bool showLabel READ showLabel NOTIFY showLabelChanged)
  Q_PROPERTY(bool hideTitleBar READ hideTitleBar WRITE setHideTitleBar NOTIFY hideTitleBarChanged)
  Q_PROPERTY(int titleBarHeight READ titleBarHeight CONSTANT)
  Q_PROPERTY(RouteStack* routes READ routes CONSTANT)
  Q_PROPERTY(QVariantList locales READ locales CONSTANT)
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)

 public:
  static constexpr int kTitleBarHeight = 28;

  AppRoot(controller::GlobalState& state, controller::Navigation& navigation,
          AppRootHooks hooks = {}, QObject* parent = nullptr);
  ~AppRoot() override;

  // The instance QML gets; none: a standalone root is made on first use.
  static void install(AppRoot* root);
  static AppRoot* instance();
  static AppRoot* create(QQmlEngine*, QJSEngine*);

  QString title() const { return QStringLiteral("Quillan"); }
  QVariantList items() const;
  int currentIndex() const;
  QString viewMode() const;
  bool showLabel() const;
  bool hideTitleBar() const { return hideTitleBar_; }
  void setHideTitleBar(bool hide);
  int titleBarHeight() const { return kTitleBarHeight; }
  RouteStack* routes() { return &routes_; }
  QVariantList locales() const;
  QString locale() const;

  Q_INVOKABLE void toPage(int index, bool animate = false);
  Q_INVOKABLE void toggleShowLabel();
  Q_INVOKABLE void setLocale(const QString& locale);
  // After a layout: the width available to the app, and the navigation's size.
  Q_INVOKABLE void layoutWidth(double width);
  Q_INVOKABLE void navigationLaidOut(bool mobile, double width, double height);
  Q_INVOKABLE void hover();
  // The home pages' first build makes the page controller; their removal drops it.
  Q_INVOKABLE void homePagesReady();
  Q_INVOKABLE void homePagesGone();
  // The sign-in route calls it once it is made.
  Q_INVOKABLE void initLoginPage();
  Q_INVOKABLE void enterHome();
  // The login route is on the stack.
  bool loginMounted() const;
  Q_INVOKABLE double textHeight(const QString& style) const;
  // The window's frames drive the render pause unless a frame source is set already (views
  // loaded without the main window).
  Q_INVOKABLE void attachWindow(QQuickWindow* window);

  void jumpToPage(std::size_t index) override { emit pageJump(static_cast<int>(index)); }
  void animateToPage(std::size_t index, controller::Millis duration) override {
    emit pageAnimate(static_cast<int>(index), static_cast<int>(duration.count()));
  }

  controller::GlobalState& state() { return state_; }
  controller::Navigation& navigation() { return navigation_; }
  // Tests and scenes set what the main window would.
  AppRootHooks& hooks() { return hooks_; }

 signals:
  void itemsChanged();
  void currentIndexChanged();
  void viewModeChanged();
  void showLabelChanged();
  void hideTitleBarChanged();
  void localeChanged();
  void pageJump(int index);
  void pageAnimate(int index, int duration);

 private:
  controller::GlobalState& state_;
  controller::Navigation& navigation_;
  AppRootHooks hooks_;
  RouteStack routes_;
  bool hideTitleBar_ = false;
  std::vector<std::function<void()>> unlisten_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::screens
