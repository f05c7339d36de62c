/*
 * Connects a settings row to one field of the app's configuration through a table from field name
 * to a source, a reader and a writer. Binding looks the name up, listens to the provider the
 * source selects and refreshes; a refresh reads the config through the entry and signals only when
 * the value differs. A write converts the QVariant to the field's type and updates the provider,
 * whose listener then brings the new value back to the row. The table is built once and shared by
 * all rows.
 */
#include "app/screens/settings/setting_row_field.h"

#include <functional>
#include <map>
#include <optional>

#include "app/controller/app_providers.h"
#include "app/screens/settings/network_writes.h"

namespace veyra::app::screens {
namespace {

using model::Config;
using model::StateProviders;
using model::VorneConfig;

// Selects the provider that Bind listens to; reading goes through Config whatever the source.
enum class Source { patch, network, overrideDns };

struct Entry {
  Source source;
  std::function<QVariant(const Config&)> read;
  std::function<void(StateProviders&, const QVariant&)> write;
};

QVariant ToQml(bool v) { return v; }
QVariant ToQml(const std::string& v) { return QString::fromStdString(v); }
// The length goes along with the data, so the conversion does not rely on a terminating null.
template <model::ModelEnum E>
QVariant ToQml(E v) {
  const auto name = model::ValueName(v);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}
QVariant ToQml(const std::vector<std::string>& v) {
  QStringList out;
  for (const auto& s : v) out.push_back(QString::fromStdString(s));
  return out;
}
// A list of pairs rather than one QVariantMap, which sorts by key and would lose the map's own
// order.
QVariant ToQml(const model::OrderedMap<std::string>& map) {
  QVariantList out;
  for (const auto& [k, v] : map)
    out.push_back(QVariantMap{{"key", QString::fromStdString(k)}, {"value", QString::fromStdString(v)}});
  return out;
}

// Left undefined for other types, so a table entry whose field type has no conversion fails to
// compile. Read gives nullopt for a value it rejects.
template <class V>
struct FromQml;
template <>
struct FromQml<bool> {
  static std::optional<bool> Read(const QVariant& v) {
    // The exact type is required because toBool also converts numbers and text: 1 would be stored
    // as true.
    if (v.typeId() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
  }
};
template <>
struct FromQml<std::string> {
  static std::optional<std::string> Read(const QVariant& v) {
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString().toStdString();
  }
};
template <model::ModelEnum E>
struct FromQml<E> {
  static std::optional<E> Read(const QVariant& v) {
    const std::string name = v.toString().toStdString();
    // Only a listed name matches, so "redirHost" gives DnsMode::redirHost and an unknown name
    // gives nullopt.
    for (E e : model::EnumValues<E>())
      if (model::ValueName(e) == name) return e;
    return std::nullopt;
  }
};
template <>
struct FromQml<std::vector<std::string>> {
  static std::optional<std::vector<std::string>> Read(const QVariant& v) {
    // An empty list passes and clears the field; only a value that is no list at all is rejected.
    if (!v.canConvert<QVariantList>()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : v.toList()) out.push_back(item.toString().toStdString());
    return out;
  }
};
template <>
struct FromQml<model::OrderedMap<std::string>> {
  static std::optional<model::OrderedMap<std::string>> Read(const QVariant& v) {
    if (!v.canConvert<QVariantList>()) return std::nullopt;
    std::vector<MapEntry> entries;
    for (const auto& item : v.toList()) {
      // An item without "key" or "value" yields empty text for that part, it is not dropped.
      const auto pair = item.toMap();
      entries.emplace_back(pair.value("key").toString().toStdString(),
                           pair.value("value").toString().toStdString());
    }
    return withMapEntries(entries);
  }
};

// A field of the patch: `at` reaches it in a VorneConfig, `with` writes a copy.
template <class V, class At, class With>
Entry PatchEntry(At at, With with) {
  return {Source::patch, [at](const Config& c) { return ToQml(at(c.patchVorneConfig)); },
          [with](StateProviders& p, const QVariant& v) {
            auto value = FromQml<V>::Read(v);
            // A rejected value returns before the provider is touched, so its listeners are not
            // woken.
            if (!value) return;
            // The callback borrows `value` by reference and moves out of it, so it has to run
            // within this call and no more than once.
            controller::updateProviderState(p.patchVorneConfigProvider, [&](const VorneConfig& c) {
              return with(c, std::move(*value));
            });
          }};
}

template <class V>
Entry DnsEntry(V model::Dns::*m) {
  // V comes from the member pointer, so the field's type picks both conversions. The explicit
  // reference return matters: a deduced one would copy the whole list or map on each read.
  return PatchEntry<V>([m](const VorneConfig& c) -> const V& { return c.dns.*m; },
                       [m](const VorneConfig& c, V v) { return withDnsField(c, m, std::move(v)); });
}
template <class V>
Entry FilterEntry(V model::FallbackFilter::*m) {
  return PatchEntry<V>(
      [m](const VorneConfig& c) -> const V& { return c.dns.fallbackFilter.*m; },
      [m](const VorneConfig& c, V v) { return withFallbackFilterField(c, m, std::move(v)); });
}
template <class V>
Entry TunEntry(V model::Tun::*m) {
  return PatchEntry<V>([m](const VorneConfig& c) -> const V& { return c.tun.*m; },
                       [m](const VorneConfig& c, V v) { return withTunField(c, m, std::move(v)); });
}
template <class V>
Entry NetworkEntry(V model::NetworkProps::*m) {
  return {Source::network, [m](const Config& c) { return ToQml(c.networkProps.*m); },
          [m](StateProviders& p, const QVariant& v) {
            auto value = FromQml<V>::Read(v);
            if (!value) return;
            controller::updateProviderState(p.networkSettingProvider,
                                            [&](const model::NetworkProps& n) {
                                              return withNetworkField(n, m, std::move(*value));
                                            });
          }};
}

const std::map<QString, Entry>& Entries() {
  using model::Dns;
  using model::FallbackFilter;
  using model::NetworkProps;
  using model::Tun;
  // Built on first use and never changed afterwards, so the Entry pointers that Find returns stay
  // valid.
  static const std::map<QString, Entry> entries{
      {"dns.enable", DnsEntry(&Dns::enable)},
      {"dns.listen", DnsEntry(&Dns::listen)},
      {"dns.useHosts", DnsEntry(&Dns::useHosts)},
      {"dns.useSystemHosts", DnsEntry(&Dns::useSystemHosts)},
      {"dns.ipv6", DnsEntry(&Dns::ipv6)},
      {"dns.respectRules", DnsEntry(&Dns::respectRules)},
      {"dns.preferH3", DnsEntry(&Dns::preferH3)},
      {"dns.enhancedMode", DnsEntry(&Dns::enhancedMode)},
      {"dns.fakeIpRange", DnsEntry(&Dns::fakeIpRange)},
      {"dns.fakeIpFilter", DnsEntry(&Dns::fakeIpFilter)},
      {"dns.defaultNameserver", DnsEntry(&Dns::defaultNameserver)},
      {"dns.nameserverPolicy", DnsEntry(&Dns::nameserverPolicy)},
      {"dns.nameserver", DnsEntry(&Dns::nameserver)},
      {"dns.fallback", DnsEntry(&Dns::fallback)},
      {"dns.proxyServerNameserver", DnsEntry(&Dns::proxyServerNameserver)},
      {"fallbackFilter.geoip", FilterEntry(&FallbackFilter::geoip)},
      {"fallbackFilter.geoipCode", FilterEntry(&FallbackFilter::geoipCode)},
      {"fallbackFilter.geosite", FilterEntry(&FallbackFilter::geosite)},
      {"fallbackFilter.ipcidr", FilterEntry(&FallbackFilter::ipcidr)},
      {"fallbackFilter.domain", FilterEntry(&FallbackFilter::domain)},
      {"tun.enable", TunEntry(&Tun::enable)},
      {"tun.stack", TunEntry(&Tun::stack)},
      {"tun.routeAddress", TunEntry(&Tun::routeAddress)},
      {"network.systemProxy", NetworkEntry(&NetworkProps::systemProxy)},
      {"network.bypassDomain", NetworkEntry(&NetworkProps::bypassDomain)},
      {"network.routeMode", NetworkEntry(&NetworkProps::routeMode)},
      {"patch.hosts",
       PatchEntry<model::OrderedMap<std::string>>(
           [](const VorneConfig& c) -> const model::OrderedMap<std::string>& { return c.hosts; },
           [](const VorneConfig& c, model::OrderedMap<std::string> hosts) {
             // hosts sits directly in VorneConfig, outside the dns record, so the member-pointer
             // helpers do not fit it and withDefaultDns leaves it alone.
             VorneConfig copy = c;
             copy.hosts = std::move(hosts);
             return copy;
           })},
      {"overrideDns",
       {Source::overrideDns, [](const Config& c) { return QVariant(c.overrideDns); },
        [](StateProviders& p, const QVariant& v) {
          // The condition tests whether the conversion worked, not the flag itself, so false is
          // written too.
          if (auto on = FromQml<bool>::Read(v)) p.overrideDnsProvider.Set(*on);
        }}},
  };
  return entries;
}

// Null for an unknown name, which includes the empty name a row has before QML sets its field.
const Entry* Find(const QString& field) {
  const auto& entries = Entries();
  auto it = entries.find(field);
  return it == entries.end() ? nullptr : &it->second;
}

// Goes through ToQml so the offered names equal those a row's value shows and its write accepts.
template <model::ModelEnum E>
QStringList NamesOf(std::initializer_list<E> values) {
  QStringList out;
  for (E e : values) out.push_back(ToQml(e).toString());
  return out;
}

// The process's state; views shown without the app's start-up (tests, scenes) get default
// settings.
controller::GlobalState& ProcessState() {
  auto& state = controller::GlobalState::instance();
  try {
    // Only a probe: it throws while no config is set, and a config already there is kept.
    state.config();
  } catch (const model::StateNotReady&) {
    state.setConfig(model::Config{});
  }
  return state;
}

}  // namespace

// Starts with an empty field name, so the row listens to nothing and its value is invalid until
// setField runs.
SettingRowField::SettingRowField(QObject* parent)
    : SettingRowField(ProcessState(), QString(), parent) {}

SettingRowField::SettingRowField(controller::GlobalState& state, QString field, QObject* parent)
    : ScreenState(state.clock(), parent), state_(state), field_(std::move(field)) {
  Bind();
}

// Rebinding comes before the signal, so a fieldChanged handler already reads the new field's
// value.
void SettingRowField::setField(const QString& field) {
  if (field == field_) return;
  field_ = field;
  Bind();
  emit fieldChanged();
}

// Names come in the map's sorted order, not the order the table is written in.
QStringList SettingRowField::fieldNames() {
  QStringList out;
  for (const auto& [name, entry] : Entries()) out.push_back(name);
  return out;
}

void SettingRowField::Bind() {
  // The old listener goes first, or a row moved from a dns field to a network one would still wake
  // on patch edits. Clearing the handle matters when the new name is unknown and nothing replaces
  // it.
  unlisten(handle_);
  handle_ = 0;
  const Entry* entry = Find(field_);
  if (entry) {
    auto& p = state_.providers();
    auto refresh = [this](const auto&, const auto&) { Refresh(); };
    switch (entry->source) {
      case Source::patch: handle_ = listen(p.patchVorneConfigProvider, refresh); break;
      case Source::network: handle_ = listen(p.networkSettingProvider, refresh); break;
      case Source::overrideDns: handle_ = listen(p.overrideDnsProvider, refresh); break;
    }
  }
  // Runs without an entry as well, so an unknown name clears the value left by the previous field.
  Refresh();
}

void SettingRowField::Refresh() {
  const Entry* entry = Find(field_);
  QVariant next = entry ? entry->read(state_.config()) : QVariant();
  // Listeners wake on any edit of the record; this stops the row from signalling for other fields.
  // Writing dns.ipv6 wakes a dns.listen row, whose text compares equal, so it stays silent.
  if (next == value_) return;
  value_ = std::move(next);
  emit valueChanged();
}

// value_ is not set here: it follows through the provider's listener, so a rejected value leaves
// the row showing the stored one.
void SettingRowField::write(const QVariant& value) {
  if (const Entry* entry = Find(field_)) entry->write(state_.providers(), value);
}

// QML calls this factory for the singleton because the constructor needs a state; the engine owns
// the returned object.
NetworkSettingActions* NetworkSettingActions::create(QQmlEngine*, QJSEngine*) {
  return new NetworkSettingActions(ProcessState());
}

QStringList NetworkSettingActions::dnsModes() {
  using model::DnsMode;
  return NamesOf({DnsMode::normal, DnsMode::fakeIp, DnsMode::redirHost});
}

QStringList NetworkSettingActions::stackModes() {
  using model::TunStack;
  return NamesOf({TunStack::gvisor, TunStack::system, TunStack::mixed});
}

QStringList NetworkSettingActions::routeModes() {
  using model::RouteMode;
  return NamesOf({RouteMode::bypassPrivate, RouteMode::config});
}

void NetworkSettingActions::resetNetwork() {
  auto& p = state_.providers();
  p.vpnSettingProvider.Set(model::defaultVpnProps());
  // Updates a copy of the current patch rather than setting a fresh one, which would also wipe the
  // DNS record and hosts.
  controller::updateProviderState(p.patchVorneConfigProvider, withDefaultTun);
}

void NetworkSettingActions::resetBypass() {
  controller::updateProviderState(state_.providers().networkSettingProvider, withDefaultBypass);
}

// The override flag has its own provider, so this update cannot change it.
void NetworkSettingActions::resetDns() {
  controller::updateProviderState(state_.providers().patchVorneConfigProvider, withDefaultDns);
}

}  // namespace veyra::app::screens
