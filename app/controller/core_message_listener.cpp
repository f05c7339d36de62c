/*
 * Carries engine messages into the app's providers, and provider changes back to the engine. Logs
 * and requests are appended to lists, delays go into a map from URL to proxy name to value, and a
 * loaded provider is fetched from the engine; delays and loads both lead to a debounced refresh of
 * the groups. In the other direction, listeners on the profile id, the core state and the config
 * state start the matching engine work. Registrations last as long as the object, and a shared
 * flag tells running coroutines that it is gone.
 */
#include "app/controller/core_message_listener.h"

#include "app/controller/app_providers.h"

namespace veyra::app::controller {

using model::DebounceTag;

namespace {
// Gives nothing both when no id is set and when no profile has that id.
std::optional<model::Profile> FindProfile(const std::vector<model::Profile>& profiles,
                                          const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const auto& p : profiles)
    if (p.id == *id) return p;
  return std::nullopt;
}
}  // namespace

// The functions given to the members compute the values, and the watch calls in the body name the
// inputs that cause a new computation. The two must be kept in step: an input that is read but not
// watched would leave an old value behind.
ListenerProviders::ListenerProviders(GlobalState& state)
    : currentProfileProvider([&state] {
        return FindProfile(state.providers().profilesProvider.Read(),
                           state.providers().currentProfileIdProvider.Read());
      }),
      coreStateProvider([this, &state] {
        model::CoreState s;
        s.vpnProps = state.providers().vpnSettingProvider.Read();
        s.onlyStatisticsProxy = state.providers().appSettingProvider.Read().onlyStatisticsProxy;
        // The label is preferred and the id stands in when there is none; without a current
        // profile the name keeps its default.
        if (const auto& p = currentProfileProvider.Read())
          s.currentProfileName = p->label.value_or(p->id);
        return s;  // the bypass list stays empty here
      }),
      vorneConfigStateProvider([&state] {
        return model::VorneConfigState{state.providers().overrideDnsProvider.Read(),
                                       state.providers().patchVorneConfigProvider.Read()};
      }) {
  auto& p = state.providers();
  // The selector reduces the list to the current profile, so an edit to another profile yields an
  // equal value.
  currentProfileProvider.watch(p.currentProfileIdProvider)
      .watch(p.profilesProvider, [&p](const std::vector<model::Profile>& profiles) {
        return FindProfile(profiles, p.currentProfileIdProvider.Read());
      });
  coreStateProvider.watch(p.vpnSettingProvider)
      .watch(p.appSettingProvider,
             [](const model::AppSettingProps& s) { return s.onlyStatisticsProxy; })
      .watch(currentProfileProvider);
  vorneConfigStateProvider.watch(p.overrideDnsProvider).watch(p.patchVorneConfigProvider);
}

// Both functions hold a reference to the handler, which must outlive them.
ListenerEngine ListenerEngine::Of(CoreHandler& handler) {
  return ListenerEngine{
      [&handler](model::CoreState s) { return handler.setState(std::move(s)); },
      [&handler](std::string name) { return handler.getExternalProvider(std::move(name)); }};
}

CoreMessageListener::CoreMessageListener(GlobalState& state, MessageDispatcher& dispatcher,
                                         ListenerEngine engine)
    : state_(state), dispatcher_(dispatcher), engine_(std::move(engine)), derived_(state) {
  dispatcher_.addListener(this);
  auto& id = state_.providers().currentProfileIdProvider;
  int h = id.Listen([this](const auto& previous, const auto& next) {
    // A notification with an unchanged id must not wipe the delays or apply the profile again.
    if (previous != next) resetDelaysAndApply();
  });
  // The handle is captured by value because `h` is reused for the next registration.
  unlisten_.push_back([&id, h] { id.Unlisten(h); });
  auto& core = derived_.coreStateProvider;
  h = core.Listen(
      [this](const auto&, const model::CoreState& next) { SendState(&engine_, next, alive_); });
  unlisten_.push_back([&core, h] { core.Unlisten(h); });
  auto& vorne = derived_.vorneConfigStateProvider;
  h = vorne.Listen([this](const auto&, const auto&) { updateConfigPatch(); });
  unlisten_.push_back([&vorne, h] { vorne.Unlisten(h); });
}

// The flag is cleared first, so a coroutine that resumes later leaves without using the object.
// Pending debounced calls are cancelled because they hold this object or the state.
CoreMessageListener::~CoreMessageListener() {
  *alive_ = false;
  dispatcher_.removeListener(this);
  for (auto& drop : unlisten_) drop();
  for (auto tag :
       {DebounceTag::updateDelay, DebounceTag::updateGroups, DebounceTag::updateVorneConfig})
    state_.debouncer().cancelDebounce(tag);
}

// Static and with its own share of the flag, which can thus be read even after the listener is
// gone. The flag is tested before the engine pointer, because that pointer leads into the
// listener.
QCoro::Task<> CoreMessageListener::SendState(ListenerEngine* engine, model::CoreState state,
                                             std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  co_await engine->setState(std::move(state));
}

void CoreMessageListener::onLog(const model::Log& log) {
  appendRing(state_.providers().logsProvider, log);
  // A log at error level is both kept and shown to the user; without a payload the notice is
  // empty.
  if (log.logLevel == model::LogLevel::error) state_.showNotice(log.payload.value_or(""));
}

void CoreMessageListener::onDelay(const model::Delay& delay) { setDelay(delay); }

void CoreMessageListener::onRequest(const model::Connection& connection) {
  appendRing(state_.providers().requestsProvider, connection);
}

void CoreMessageListener::onLoaded(const std::string& providerName) {
  Loaded(this, providerName, alive_);
}

// The listener may be destroyed while the answer is awaited, so `self` is not used after the await
// until the flag has been read. The first use needs no test, as onLoaded calls this on a live
// object.
QCoro::Task<> CoreMessageListener::Loaded(CoreMessageListener* self, std::string name,
                                          std::shared_ptr<bool> alive) {
  auto reply = co_await self->engine_.getExternalProvider(std::move(name));
  if (!*alive) co_return;
  // A failed read leaves the stored provider alone, but the groups are refreshed either way.
  if (reply) setProvider(self->state_.providers().providersProvider, *reply);
  self->updateGroupsDebounced();
}

// Stores a delay only when it is new or different: with 80 held for a URL and name, another 80
// writes nothing, while 95 replaces the map. The refresh is scheduled in both cases.
void CoreMessageListener::setDelay(const model::Delay& delay) {
  auto& provider = state_.providers().delayDataSourceProvider;
  const auto& map = provider.Read();
  const auto* inner = map.Find(delay.url);
  const auto* stored = inner ? inner->Find(delay.name) : nullptr;
  if (!stored || *stored != delay.value) {
    // `inner` and `stored` point into the map the provider holds, so the copy is completed before
    // Set replaces that map.
    auto copy = map;
    auto updated = inner ? *inner : model::OrderedMap<std::optional<std::int64_t>>{};
    updated.Set(delay.name, delay.value);
    copy.Set(delay.url, std::move(updated));
    provider.Set(std::move(copy));
  }
  // Two debounces follow each other: the delays must first pause for kDelayQuiet, and only then is
  // the group refresh requested under its own tag.
  state_.debouncer().debounce(
      DebounceTag::updateDelay, [this] { updateGroupsDebounced(); }, kDelayQuiet);
}

// The action holds only the state, not a listener. Callers share one tag, so requests close
// together merge into one refresh.
void updateGroupsDebounced(GlobalState& state) {
  state.debouncer().debounce(DebounceTag::updateGroups,
                             [&state] { state.appController().updateGroups(); });
}

// The qualified name is needed, since an unqualified call would find this member and not the free
// function.
void CoreMessageListener::updateGroupsDebounced() { controller::updateGroupsDebounced(state_); }

// The map is emptied before the profile is applied, so delays measured under the former profile do
// not remain.
void CoreMessageListener::resetDelaysAndApply() {
  state_.providers().delayDataSourceProvider.Set({});
  state_.appController().applyProfile(false);
}

void CoreMessageListener::updateConfigPatch() {
  state_.debouncer().debounce(DebounceTag::updateVorneConfig, [this] {
    // homeFrame is tested when the debounce fires, not when the change is noticed; while it is
    // unset, nothing is sent from here.
    if (state_.homeFrame) state_.appController().updateConfigWithLoading(true);
  });
}

}  // namespace veyra::app::controller
