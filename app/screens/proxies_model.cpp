/*
 * Connects the proxies page to its controller, and supplies a stand-alone context and a fixture to
 * run the page without a real engine. A model takes its context from `proxiesContext()`, which is
 * either the installed one or one built on first use over the application's state. Its listeners
 * mostly just signal that something has changed; the values are then read afresh from the
 * providers by the const methods. The fixture writes to the same state, so its edits reach the
 * models through the same listeners. Models keep references into the context, so it must be
 * installed before they are made and outlive them.
 */
#include "app/screens/proxies_model.h"

#include <QJSEngine>
#include <QQmlEngine>

#include "app/controller/core_message_listener.h"
#include "app/controller/derived_providers.h"
#include "app/controller/message_dispatcher.h"
#include "app/controller/navigation.h"
#include "app/controller/profiles.h"
#include "app/screens/app_root.h"
#include "app/screens/view_controller.h"

namespace veyra::app::screens {

namespace {

using controller::ProxiesController;

// An engine that answers every call with its time-out value at once.
class SilentEngine final : public controller::CoreTransport {
 public:
  // A time-out value passed by the caller takes precedence; without one the default of the result
  // kind is returned.
  QCoro::Task<Json> sendAction(controller::ResultKind kind, model::ActionMethod, Json,
                               std::optional<controller::Millis>,
                               std::optional<Json> onTimeout) override {
    co_return onTimeout ? *onTimeout : controller::DefaultValueOf(kind);
  }
  // Reports success at once, as do the two calls below, so code waiting for the engine to start or
  // stop carries on.
  QCoro::Task<bool> waitForCoreServer() override { co_return true; }
  QCoro::Task<bool> stopCoreProcess() override { co_return true; }
  QCoro::Task<bool> close() override { co_return true; }
};

// The braces fill `LineHeights` by position, so this order has to match the order of its fields.
controller::LineHeights LinesOf(const std::function<double(const QString&)>& height) {
  return {height(QStringLiteral("bodyMedium")), height(QStringLiteral("bodySmall")),
          height(QStringLiteral("labelSmall"))};
}

// The members are declared in order of dependency, because C++ initialises them from top to
// bottom: the core needs the engine, the listener needs the core, and the controllers need all of
// these. Their dependencies hold addresses and `this`, so the object must stay where it was built.
struct Standalone {
  // A reference to the application's own state, not a copy; what is changed through this context
  // is visible to the rest of the application.
  controller::GlobalState& state = AppRoot::instance()->state();
  SilentEngine engine;
  controller::CoreHandler core{engine};
  controller::MessageDispatcher dispatcher;
  controller::CoreMessageListener listener{state, dispatcher, controller::ListenerEngine::Of(core)};
  controller::DerivedProviders derived{state, listener.derived(), nullptr};
  controller::AppController app{state, [this] {
                                  controller::ControllerDeps d;
                                  d.core = &core;
                                  return d;
                                }()};
  ScreenViewController view;
  // The function runs at once, but the callbacks it stores run later and reach `core`, `listener`
  // and `view` through `this`.
  ProxiesController proxies{[this] {
    controller::ProxiesDeps d;
    d.state = &state;
    d.currentProfile = &listener.derived().currentProfileProvider;
    d.selectedMap = &derived.selectedMapProvider;
    d.currentGroups = &AppRoot::instance()->navigation().currentGroupsStateProvider;
    d.app = &app;
    d.testDelay = [this](std::string url, std::string name) {
      return core.asyncTestDelay(std::move(url), std::move(name));
    };
    // Measured delays go through the listener, not straight into the provider.
    d.setDelay = [this](const model::Delay& delay) { listener.setDelay(delay); };
    d.lineHeights = [this] {
      return LinesOf([this](const QString& s) { return view.textHeight(s); });
    };
    return d;
  }()};
  // The last field, the nodes controller, is null here; `nodesLook` and `pressNodes` each handle
  // that case.
  ProxiesContext context{&state, &proxies, nullptr};
  Standalone() { state.setAppController(&app); }
};

// Not owned. Null selects the stand-alone context.
ProxiesContext* installed = nullptr;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
// QML's undefined and null both become "no value", whereas an empty string remains a value.
std::optional<std::string> OptionalText(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString().toStdString();
}

}  // namespace

// Affects later calls of `proxiesContext()` only; a model that already exists keeps the context it
// was built with.
void installProxiesContext(ProxiesContext* context) { installed = context; }

ProxiesContext& proxiesContext() {
  if (installed) return *installed;
  // Built once, on the first call made with nothing installed, and deliberately never deleted, so
  // its address stays valid for the whole run and no destructor runs at exit.
  static auto* standalone = new Standalone;
  return standalone->context;
}

ProxiesModel::ProxiesModel(QObject* parent)
    : ProxiesModel(proxiesContext(), proxiesContext().state->clock(), parent) {}

// `context.proxies` is dereferenced here and must not be null; `context.nodes` may be.
ProxiesModel::ProxiesModel(ProxiesContext& context, controller::Clock& clock, QObject* parent)
    : ScreenState(clock, parent), context_(context), proxies_(*context.proxies) {
  auto& p = proxies_;
  auto& providers = context_.state->providers();
  // The first value is read directly; the listener below then keeps the copy current.
  actions_ = p.proxiesActionsStateProvider.Read();
  listen(p.proxiesActionsStateProvider, [this](const auto&, const auto& next) {
    actions_ = next;
    emit actionsChanged();
  });
  listen(p.groupNamesStateProvider, [this](const auto&, const auto&) {
    emit groupNamesChanged();
    // The counter is raised before the signal, so whoever reads it in response sees the new
    // number. The same order is kept wherever `order_` changes.
    ++order_;
    emit orderChanged();
  });
  // The first call finds `selector_` empty, which counts as a change and lets `decideTabs` choose
  // the starting tab.
  OnSelector(p.proxiesSelectorStateProvider.Read());
  listen(p.proxiesSelectorStateProvider,
         [this](const auto&, const model::ProxiesSelectorState& next) { OnSelector(next); });
  listen(p.getProxiesColumnsProvider, [this](const auto&, const auto&) { emit layoutChanged(); });
  listen(providers.proxiesStyleSettingProvider,
         [this](const model::ProxiesStyle& a, const model::ProxiesStyle& b) {
           // Of the style's fields only these two are handled here: the card type decides the card
           // height, and the sort type decides the order of the members.
           if (a.cardType != b.cardType) emit layoutChanged();
           if (a.sortType != b.sortType) {
             ++order_;
             emit orderChanged();
           }
         });
  listen(providers.sortNumProvider, [this](const auto&, const auto&) {
    ++order_;
    emit orderChanged();
  });
  // New groups can change the members, the choices and the delays together, so all three are
  // announced.
  listen(providers.groupsProvider, [this](const auto&, const auto&) {
    ++order_;
    emit orderChanged();
    BumpChoices();
    BumpDelays();
  });
  listen(providers.profilesProvider, [this](const auto&, const auto&) {
    BumpChoices();
    BumpDelays();
  });
  listen(providers.delayDataSourceProvider, [this](const auto&, const auto&) { BumpDelays(); });
  listen(providers.appSettingProvider,
         [this](const model::AppSettingProps& a, const model::AppSettingProps& b) {
           // Delays are stored per test URL, so a new default URL can call up different figures
           // although no delay was measured.
           if (a.testUrl != b.testUrl) BumpDelays();
         });
}

// Callbacks and coroutines hold their own share of `alive_`. Setting it to false tells those that
// finish later not to touch this object.
ProxiesModel::~ProxiesModel() {
  *alive_ = false;
  // Only a model that has pressed the button clears the hook; one that never did leaves a hook set
  // by another in place.
  if (context_.nodes && pressedNodes_) context_.nodes->onChanged = nullptr;
}

void ProxiesModel::OnSelector(const model::ProxiesSelectorState& next) {
  // Both this decision and the comparison below need the previous state, so they come before
  // `selector_` is overwritten. The signals come after it, so that handlers read the new state.
  const auto decision = controller::decideTabs(selector_, next);
  const bool changed = !selector_ || !(*selector_ == next);
  selector_ = next;
  if (changed) emit selectorChanged();
  if (!decision.rebuild) return;
  // -1 stands for no starting tab and is not recorded. A real index is recorded before
  // `tabsRebuilt`, so handlers of the signal find it already in place.
  startIndex_ = decision.startIndex.value_or(-1);
  if (startIndex_ >= 0) proxies_.recordCurrentTab(startIndex_);
  emit tabsRebuilt();
}

QStringList ProxiesModel::groupNames() const {
  QStringList out;
  for (const auto& n : proxies_.groupNamesStateProvider.Read().groupNames) out << Q(n);
  return out;
}

QString ProxiesModel::currentGroupName() const {
  // Empty both before there is a state and when the state names no group.
  return selector_ && selector_->currentGroupName ? Q(*selector_->currentGroupName) : QString();
}

int ProxiesModel::columns() const { return static_cast<int>(proxies_.getProxiesColumns()); }

double ProxiesModel::cardHeight() const {
  return proxies_.proxyCardHeight(
      context_.state->providers().proxiesStyleSettingProvider.Read().cardType);
}

QString ProxiesModel::cardType() const {
  return Q(std::string(
      model::ValueName(context_.state->providers().proxiesStyleSettingProvider.Read().cardType)));
}

QVariantList ProxiesModel::members(const QString& group) const {
  const auto& s = proxies_.proxyGroupSelectorStateProvider(S(group)).Read();
  QVariantList out;
  // Sorted anew on each call, with the group's own test URL passed along; `orderChanged` tells the
  // page when to ask again.
  for (const auto& m : proxies_.sortProxies(s.proxies, s.testUrl))
    out.push_back(
        QVariantMap{{QStringLiteral("name"), Q(m.name)}, {QStringLiteral("type"), Q(m.type)}});
  return out;
}

QString ProxiesModel::groupType(const QString& group) const {
  return Q(std::string(
      model::ValueName(proxies_.proxyGroupSelectorStateProvider(S(group)).Read().groupType)));
}

QVariant ProxiesModel::groupTestUrl(const QString& group) const {
  const auto& url = proxies_.proxyGroupSelectorStateProvider(S(group)).Read().testUrl;
  // An invalid variant stands for "no URL of its own". Passed back to `delayLook` or `testCard`,
  // it becomes an empty optional again.
  return url ? QVariant(Q(*url)) : QVariant();
}

QVariantMap ProxiesModel::delayLook(const QString& proxy, const QVariant& testUrl) const {
  const auto look =
      controller::delayLook(proxies_.getDelayProvider({S(proxy), OptionalText(testUrl)}).Read());
  // Indexed by the kind's enum value, so the order must match that enum and a new kind needs an
  // entry here.
  static const char* kinds[] = {"testButton", "spinner", "text"};
  // The colour travels as a double, which holds each 32-bit value exactly; one such as 0xFF000000
  // would turn negative in a signed int.
  return {{QStringLiteral("kind"), QString::fromLatin1(kinds[look.kind])},
          {QStringLiteral("text"), Q(look.text)},
          {QStringLiteral("color"), static_cast<double>(look.color)}};
}

bool ProxiesModel::isSelected(const QString& group, const QString& proxy) const {
  return proxies_.getSelectedProxyNameProvider(S(group)).Read() == S(proxy);
}

// Differs from `isSelected` in that it holds only for groups of an automatic type and compares
// with `getProxyNameProvider` instead of the selected name. In a group of another type it is false
// for each card.
bool ProxiesModel::isPinned(const QString& group, const QString& proxy) const {
  const auto& s = proxies_.proxyGroupSelectorStateProvider(S(group)).Read();
  return controller::isAutoSelectType(s.groupType) &&
         proxies_.getProxyNameProvider(S(group)).Read() == S(proxy);
}

QString ProxiesModel::description(const QString& proxy, const QString& type) const {
  return Q(proxies_.getProxyDescProvider({S(proxy), S(type)}).Read());
}

void ProxiesModel::tapCard(const QString& group, const QString& proxy) {
  // The type is looked up at the moment of the tap, so the caller need not pass it.
  const auto type = proxies_.proxyGroupSelectorStateProvider(S(group)).Read().groupType;
  proxies_.selectProxyOfCard(S(group), type, S(proxy));
}

void ProxiesModel::testCard(const QString& proxy, const QVariant& testUrl) {
  proxies_.testCardDelay(S(proxy), OptionalText(testUrl));
}

void ProxiesModel::testCurrentTab(const QJSValue& done) {
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would vanish with the temporary lambda at the first suspension. The task is
  // dropped, but a QCoro task starts at once and runs on by itself.
  [](ProxiesController* p, QJSValue callback, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    co_await p->testCurrentTab();
    // The model may have been destroyed during the wait; in that case the callback is not called.
    if (*alive && callback.isCallable()) callback.call();
  }(&proxies_, done, alive_);
}

void ProxiesModel::recordCurrentTab(int index) { proxies_.recordCurrentTab(index); }

int ProxiesModel::indexOfGroup(const QString& group) const { return groupNames().indexOf(group); }

void ProxiesModel::chooseGroup(const QString& group) {
  // A name that is not among the shown groups is ignored, so it never reaches the stored profile.
  if (indexOfGroup(group) < 0) return;
  proxies_.updateCurrentGroupName(S(group));
}

QVariantMap ProxiesModel::nodesLook() const {
  const auto look = context_.nodes ? context_.nodes->look()
                                   : controller::NodesButtonLook{U'\uE514', "更新节点", true};
  // The icon is passed as its code point, with 0 for no icon.
  return {{QStringLiteral("icon"), look.icon ? static_cast<int>(*look.icon) : 0},
          {QStringLiteral("label"), Q(look.label)},
          {QStringLiteral("pressable"), look.pressable}};
}

void ProxiesModel::pressNodes() {
  if (!context_.nodes) return;
  pressedNodes_ = true;
  // Set before `press`, so that changes made during the press itself are reported too. The hook
  // can outlive this model, hence its own copy of `alive_`.
  context_.nodes->onChanged = [this, alive = alive_] {
    if (*alive) emit nodesChanged();
  };
  context_.nodes->press();
}

// The fixture.

namespace {
controller::GlobalState& FixtureState() { return *proxiesContext().state; }
model::Proxy ProxyOf(const QVariant& v) {
  model::Proxy p;
  // A plain string is shorthand for a proxy of that name; a map may also give the type. Both fall
  // back to "Shadowsocks".
  if (v.typeId() == QMetaType::QString) {
    p.name = S(v.toString());
    p.type = "Shadowsocks";
  } else {
    const auto m = v.toMap();
    p.name = S(m.value(QStringLiteral("name")).toString());
    p.type = S(m.value(QStringLiteral("type"), QStringLiteral("Shadowsocks")).toString());
  }
  return p;
}
}  // namespace

void ProxiesFixture::setGroups(const QVariantList& groups) {
  auto& p = FixtureState().providers();
  // An existing current profile is left alone. Otherwise the new one is stored before its id is
  // made current, so the id never points to a missing profile.
  if (!model::currentProfileOf(FixtureState().config())) {
    model::Profile profile;
    profile.id = "fixture";
    p.profilesProvider.Set(controller::setProfile(p.profilesProvider.Read(), profile));
    p.currentProfileIdProvider.Set(std::string("fixture"));
  }
  std::vector<model::Group> out;
  for (const auto& v : groups) {
    const auto m = v.toMap();
    model::Group g;
    g.name = S(m.value(QStringLiteral("name")).toString());
    // A missing type and an unknown one both end up as Selector.
    g.type = model::FindWireText<model::GroupType>(
                 S(m.value(QStringLiteral("type"), QStringLiteral("Selector")).toString()))
                 .value_or(model::GroupType::Selector);
    // The current choice and the test URL stay unset when their keys are missing, which differs
    // from being present but empty.
    if (m.contains(QStringLiteral("now"))) g.now = S(m.value(QStringLiteral("now")).toString());
    if (m.contains(QStringLiteral("testUrl")))
      g.testUrl = S(m.value(QStringLiteral("testUrl")).toString());
    g.hidden = false;
    for (const auto& member : m.value(QStringLiteral("members")).toList())
      g.all.push_back(ProxyOf(member));
    out.push_back(std::move(g));
  }
  // Replaces the whole list in one step, so listeners see the complete set of groups and never a
  // partial one.
  p.groupsProvider.Set(std::move(out));
}

void ProxiesFixture::setDelay(const QString& proxy, const QString& url, int value) {
  auto& provider = FixtureState().providers().delayDataSourceProvider;
  // The data is a map from URL to proxy to delay. Copying, changing one entry and setting it back
  // keeps the delays of other proxies and other URLs.
  auto map = provider.Read();
  auto inner =
      map.Find(S(url)) ? *map.Find(S(url)) : model::OrderedMap<std::optional<std::int64_t>>{};
  inner.Set(S(proxy), value);
  map.Set(S(url), std::move(inner));
  provider.Set(std::move(map));
}

void ProxiesFixture::setStyle(const QString& type, const QString& sortType, const QString& cardType,
                              const QString& layout) {
  auto& p = FixtureState().providers();
  auto style = p.proxiesStyleSettingProvider.Read();
  // Text that names no known value leaves the field as it was; the same holds for the three fields
  // below.
  style.type = model::FindWireText<model::ProxiesType>(S(type)).value_or(style.type);
  style.sortType =
      model::FindWireText<model::ProxiesSortType>(S(sortType)).value_or(style.sortType);
  style.cardType = model::FindWireText<model::ProxyCardType>(S(cardType)).value_or(style.cardType);
  style.layout = model::FindWireText<model::ProxiesLayout>(S(layout)).value_or(style.layout);
  p.proxiesStyleSettingProvider.Set(style);
}

void ProxiesFixture::setViewWidth(double width) {
  FixtureState().providers().viewWidthProvider.Set(width);
}

void ProxiesFixture::setProviders(int count) {
  // A negative count is treated as 0, since converting it to an unsigned size would ask for a huge
  // list.
  std::vector<model::ExternalProvider> list(static_cast<std::size_t>(std::max(0, count)));
  for (std::size_t i = 0; i < list.size(); ++i) list[i].name = "provider" + std::to_string(i);
  FixtureState().providers().providersProvider.Set(std::move(list));
}

void ProxiesFixture::setCurrentPage(const QString& label) {
  // An unknown label leaves the current page unchanged.
  if (auto l = model::FindWireText<model::PageLabel>(S(label)))
    FixtureState().providers().currentPageLabelProvider.Set(*l);
}

void ProxiesFixture::setStoredGroupName(const QString& name) {
  auto& p = FixtureState().providers();
  const auto* current = model::currentProfileOf(FixtureState().config());
  if (!current) return;
  // `current` points into the configuration, so the edit is made on a copy and goes through the
  // provider, which lets listeners hear of it. Without a current profile nothing is stored.
  model::Profile copy = *current;
  copy.currentGroupName = S(name);
  p.profilesProvider.Set(controller::setProfile(p.profilesProvider.Read(), copy));
}

QString ProxiesFixture::storedGroupName() const {
  const auto* p = model::currentProfileOf(FixtureState().config());
  return p && p->currentGroupName ? Q(*p->currentGroupName) : QString();
}

QString ProxiesFixture::stored(const QString& group) const {
  const auto* p = model::currentProfileOf(FixtureState().config());
  const auto* v = p ? p->selectedMap.Find(S(group)) : nullptr;
  // The marker tells a group without a stored choice, or a missing profile, from a choice stored
  // as empty text.
  return v ? Q(*v) : QStringLiteral("<none>");
}

QString ProxiesFixture::appTestUrl() const { return Q(FixtureState().config().appSetting.testUrl); }

int ProxiesFixture::sortNum() const {
  return static_cast<int>(FixtureState().providers().sortNumProvider.Read());
}

// Runs the work put off until the next frame, such as the recompute of the pinned header after a
// fold.
void ProxiesFixture::frameDrawn() { FixtureState().renderPause().frameDrawn(); }

}  // namespace veyra::app::screens
