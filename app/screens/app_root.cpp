/*
 * Bridges the QML views to the app's shared state. Getters such as items and viewMode compute
 * their value from the providers at each read, while listeners on those providers just emit the
 * change signals that make QML read again. Writes from QML go into the providers or the navigation
 * and return through the same listeners. Login and home transitions use the hooks when set and
 * otherwise fall back on the local routes. Swapped window frames drive the render pause, which in
 * turn delays the message offset.
 */
#include "app/screens/app_root.h"

#include <QQmlEngine>
#include <QQuickWindow>

#include "app/controller/app_controller.h"
#include "app/controller/app_providers.h"
#include "app/controller/derived_providers.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/locale.h"
#include "app/screens/settings/setting_rows.h"

namespace veyra::app::screens {
namespace {

// Not owned; the root's destructor clears it if it still points there.
AppRoot* installed = nullptr;

// A root over default records, for views loaded without the main window.
struct Standalone {
  static controller::GlobalState& State() {
    static auto* state = [] {
      auto* s = new controller::GlobalState(controller::SystemClock::instance(),
                                            []() -> QCoro::Task<bool> { co_return true; });
      s->setConfig(model::Config{});
      s->setAppState(model::InitialAppState(420, 6));
      return s;
    }();
    return *state;
  }
  // Declared before root, which keeps a reference to it.
  controller::Navigation navigation{State()};
  AppRoot root{State(), navigation};
};

// The settings pages work on the root's state.
[[maybe_unused]] const bool kSettingsOnRootState = [] {
  // Runs while the library loads, so it only stores a lambda. The root is looked up at each call,
  // which lets a later install take effect.
  SettingRows::setStateSource([]() -> controller::GlobalState& { return AppRoot::instance()->state(); });
  return true;
}();

}  // namespace

controller::AppController* appControllerOf(controller::GlobalState& state) {
  try {
    // The pointer cast gives null for another controller type, where a reference cast would throw.
    return dynamic_cast<controller::AppController*>(&state.appController());
  } catch (const model::StateNotReady&) {
    return nullptr;
  }
}

QuickFrameSource::QuickFrameSource(QQuickWindow* window, controller::RenderPause& pause)
    : QObject(window), window_(window), pause_(pause) {
  // Qt Quick may emit this from its render thread; with this as context the lambda runs on the
  // object's own thread and the connection ends with the object.
  connect(window, &QQuickWindow::frameSwapped, this, [this] {
    if (!held_) pause_.frameDrawn();
  });
  pause_.setFrameSource(this);
}

QuickFrameSource::~QuickFrameSource() {
  // Another source may have taken over since, and it must stay registered.
  if (pause_.frameSource() == this) pause_.setFrameSource(nullptr);
}

void QuickFrameSource::requestFrame() {
  if (!held_ && window_) window_->update();
}

AppRoot::AppRoot(controller::GlobalState& state, controller::Navigation& navigation,
                 AppRootHooks hooks, QObject* parent)
    : QObject(parent), state_(state), navigation_(navigation), hooks_(std::move(hooks)) {
  auto& p = state.providers();
  // Registers a listener and stores its removal for the destructor. Providers are held by
  // reference and must outlive the root.
  auto on = [this](auto& provider, auto fn) {
    const int h = provider.Listen([fn](const auto&, const auto&) { fn(); });
    unlisten_.push_back([&provider, h] { provider.Unlisten(h); });
  };
  // The index is a position in this list: with pages A, B, C and C current, removing B moves it
  // from 2 to 1 although the label is unchanged.
  on(navigation.currentNavigationsStateProvider, [this] {
    emit itemsChanged();
    emit currentIndexChanged();
  });
  on(p.currentPageLabelProvider, [this] { emit currentIndexChanged(); });
  on(p.viewWidthProvider, [this] { emit viewModeChanged(); });
  on(p.appSettingProvider, [this] {
    emit showLabelChanged();
    emit localeChanged();
  });
}

// Clearing the shared flag stops callbacks still waiting for a frame from touching this object.
// The controller and the installed pointer are reset only if they are still this root.
AppRoot::~AppRoot() {
  *alive_ = false;
  if (navigation_.homePageController() == this) navigation_.setHomePageController(nullptr);
  for (auto& drop : unlisten_) drop();
  if (installed == this) installed = nullptr;
}

void AppRoot::install(AppRoot* root) { installed = root; }

AppRoot* AppRoot::instance() {
  if (!installed) {
    static auto* standalone = new Standalone;
    return &standalone->root;
  }
  return installed;
}

AppRoot* AppRoot::create(QQmlEngine*, QJSEngine*) {
  AppRoot* root = instance();
  // Without this the QML engine would take ownership of the singleton and delete a root that C++
  // owns.
  QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
  return root;
}

QVariantList AppRoot::items() const {
  QVariantList list;
  for (const auto& item : navigation_.currentNavigationsStateProvider.Read().value) {
    QVariantMap m;
    m.insert(QStringLiteral("label"), QString::fromStdString(std::string(model::ValueName(item.label))));
    // The icon is a hexadecimal code point: "e88a" becomes 59530, and text that does not parse
    // becomes 0.
    m.insert(QStringLiteral("icon"), QString::fromStdString(item.icon).toInt(nullptr, 16));
    m.insert(QStringLiteral("keep"), item.keep);
    list.push_back(m);
  }
  return list;
}

int AppRoot::currentIndex() const {
  return static_cast<int>(controller::pageIndexOf(navigation_.currentNavigationsStateProvider.Read().value,
                                                  state_.providers().currentPageLabelProvider.Read()));
}

QString AppRoot::viewMode() const {
  return QString::fromStdString(std::string(
      model::ValueName(controller::viewModeOf(state_.providers().viewWidthProvider.Read()))));
}

bool AppRoot::showLabel() const { return state_.providers().appSettingProvider.Read().showLabel; }

void AppRoot::setHideTitleBar(bool hide) {
  if (hide == hideTitleBar_) return;
  hideTitleBar_ = hide;
  emit hideTitleBarChanged();
}

QVariantList AppRoot::locales() const {
  QVariantList list;
  for (const auto& l : l10n::SupportedLocales())
    list.push_back(QString::fromStdString(l10n::LocaleName(l)));
  return list;
}

QString AppRoot::locale() const {
  return QString::fromStdString(state_.providers().appSettingProvider.Read().locale.value_or(""));
}

void AppRoot::toPage(int index, bool animate) {
  // Checked before the cast, which would turn -1 into a huge unsigned index.
  if (index < 0) return;
  navigation_.toPage(static_cast<std::size_t>(index), animate);
}

void AppRoot::toggleShowLabel() {
  controller::updateProviderState(state_.providers().appSettingProvider, [](auto s) {
    s.showLabel = !s.showLabel;
    return s;
  });
}

void AppRoot::setLocale(const QString& locale) {
  controller::updateProviderState(state_.providers().appSettingProvider, [&](auto s) {
    // An empty string clears the choice, mirroring locale(), which returns an empty string when
    // none is set.
    s.locale = locale.isEmpty() ? std::nullopt : std::optional(locale.toStdString());
    return s;
  });
}

void AppRoot::layoutWidth(double width) { navigation_.updateViewWidth(width); }

void AppRoot::navigationLaidOut(bool mobile, double width, double height) {
  const QPointF offset = mobile ? QPointF(0, -height) : QPointF(width, 0);
  // The flag is captured by value and tested first, since state_ is reached through this. A mobile
  // bar 80 high gives (0, -80), a side bar 72 wide (72, 0).
  state_.renderPause().afterNextFrame([this, alive = alive_, offset] {
    if (*alive) state_.messageOffset = offset;
  });
}

void AppRoot::hover() { state_.renderPause().onHover(); }

void AppRoot::homePagesReady() {
  if (!navigation_.homePageController()) navigation_.setHomePageController(this);
}

void AppRoot::homePagesGone() {
  if (navigation_.homePageController() == this) navigation_.setHomePageController(nullptr);
}

void AppRoot::initLoginPage() {
  if (hooks_.initLoginPage)
    hooks_.initLoginPage();
  else
    enterHome();
}

bool AppRoot::loginMounted() const {
  // Searches the whole stack, so a login route covered by another still counts.
  for (std::size_t i = 0; i < routes_.depth(); ++i)
    if (routes_.routeAt(i) == "login") return true;
  return false;
}

void AppRoot::enterHome() {
  if (hooks_.enterHome)
    hooks_.enterHome();
  else
    routes_.replaceAll(QStringLiteral("home"));
}

void AppRoot::attachWindow(QQuickWindow* window) {
  // The source registers itself and belongs to the window, so the pointer is not kept; a second
  // call finds it and creates nothing.
  if (window && !state_.renderPause().frameSource())
    new QuickFrameSource(window, state_.renderPause());
}

double AppRoot::textHeight(const QString& style) const {
  return hooks_.textHeight ? hooks_.textHeight(style) : 0;
}

}  // namespace veyra::app::screens
