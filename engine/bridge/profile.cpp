/*
 * Turns an update request from the app into a running configuration: the request is decoded, the
 * profile read over the defaults and merged with the app's values, then the result is parsed and
 * applied. The last parsed configuration and the listener switch share one record behind a plain
 * mutex. A separate awaitable lock keeps applies from interleaving; reading and merging finish
 * before it is taken.
 */
#include "engine/bridge/profile.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/adapter/adapter.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/outboundgroup/groupbase.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/bridge/decode.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/path.h"
#include "engine/hub/hub.h"
#include "engine/listener/manager/manager.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::bridge {
namespace {

net::AsyncMutex& bridgeLock() {
  static net::AsyncMutex m(runtime::DefaultExecutor());
  return m;
}

// `mu` guards only single reads and writes of the two fields. It is not recursive, so the
// accessors below must not be called with it held. `current` stays null until a configuration has
// parsed.
struct State {
  std::mutex mu;
  bool listenersEnabled = false;
  config::ConfigPtr current;
};

State& state() {
  static State s;
  return s;
}

Error fieldError(const std::string& key, const char* kind) {
  return Error::New("json: \"" + key + "\" is not " + kind);
}

// Starts from the default record, so a null value, a missing key or a key holding null leaves its
// default. A value of the wrong kind ends decoding with an error that names the key, and keys not
// looked up here are ignored.
Result<ConfigExtendedParams> decodeParams(const Json& j) {
  ConfigExtendedParams p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Unexpected(fieldError("params", "an object"));
  auto flag = [&](const char* key, bool& out) -> Result<> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Unexpected(fieldError(key, "a boolean"));
    out = it->get<bool>();
    return {};
  };
  if (auto r = flag("is-patch", p.IsPatch); !r) return Unexpected(r.error());
  if (auto r = flag("is-compatible", p.IsCompatible); !r) return Unexpected(r.error());
  if (auto r = flag("override-dns", p.OverrideDns); !r) return Unexpected(r.error());
  if (auto it = j.find("selected-map"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(fieldError("selected-map", "an object"));
    for (const auto& [group, proxy] : it->items()) {
      if (!proxy.is_string()) return Unexpected(fieldError("selected-map", "a map of texts"));
      p.SelectedMap[group] = proxy.get<std::string>();
    }
  }
  if (auto it = j.find("test-url"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(fieldError("test-url", "a text"));
    p.TestURL = it->get<std::string>();
  }
  return p;
}

void movePaths(std::map<std::string, config::OptionMap>& providers, const std::string& dir) {
  for (auto& [name, options] : providers) {
    if (!options.is_object()) continue;
    auto it = options.find("path");
    if (it == options.end() || !it->is_string()) continue;
    *it = constant::JoinPath(dir, it->get<std::string>());
  }
}

// Profile ids are names the app makes; one that could leave the profiles folder is none.
bool plainID(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// The light branch of an apply: it pushes process-wide switches and leaves proxies, rules and
// group choices alone. `General` must be set, while a missing `Sniffer` counts as sniffing off.
void patchConfig(const config::Config& cfg) {
  log::Infoln("[Apply] patch");
  const config::General& g = *cfg.General;
  tunnel::SetSniffing(cfg.Sniffer && cfg.Sniffer->Enable);
  tunnel::SetFindProcessMode(std::string(config::ToString(g.FindProcessMode)));
  component::dialer::SetTcpConcurrent(g.TCPConcurrent);
  component::dialer::SetDefaultInterface(g.Interface);
  adapter::UnifiedDelay().store(g.UnifiedDelay);
  tunnel::SetMode(g.Mode);
  log::SetLevel(g.LogLevel);
  component::resolver::SetIPv6Disabled(!g.IPv6);
  // The controller servers are recreated here (without debug routes) once they exist.
}

// Works on the groups the tunnel holds now, so it must run after the full apply has put the new
// ones in place. Proxies without an entry in the map, or whose adapter is not SelectAble, are
// skipped.
void patchSelectGroup(const ConfigExtendedParams& params) {
  if (params.SelectedMap.empty()) return;
  for (const auto& [name, proxy] : tunnel::ProxiesWithProviders()) {
    auto it = params.SelectedMap.find(name);
    if (it == params.SelectedMap.end()) continue;
    auto adapter = proxy->Adapter();
    if (auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get()))
      group->ForceSet(it->second);
  }
}

}  // namespace

const std::vector<std::string> kIPInfoHosts = {"ipwho.is", "api.ip.sb", "ipapi.co",
                                               "ipinfo.io"};

constant::Task<void> LockBridge() { co_await bridgeLock().Lock(); }
void UnlockBridge() { bridgeLock().Unlock(); }

void SetListenersEnabled(bool on) {
  std::lock_guard lock(state().mu);
  state().listenersEnabled = on;
}
bool ListenersEnabled() {
  std::lock_guard lock(state().mu);
  return state().listenersEnabled;
}
config::ConfigPtr CurrentConfig() {
  std::lock_guard lock(state().mu);
  return state().current;
}

// Parses without exceptions, so broken text shows up as a discarded value. The text null gives an
// empty request, whereas an empty text is an error.
Result<GenerateConfigParams> DecodeGenerateConfigParams(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Unexpected("json: the data is not a JSON text");
  GenerateConfigParams out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Unexpected(fieldError("data", "an object"));
  if (auto it = j.find("profile-id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(fieldError("profile-id", "a text"));
    out.ProfileID = it->get<std::string>();
  }
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(fieldError("config", "an object"));
    auto raw = config::DecodeRawConfigJSON(std::move(*it));
    if (!raw) return Unexpected(raw.error());
    out.Config = std::move(*raw);
  }
  Json params;
  if (auto it = j.find("params"); it != j.end()) params = std::move(*it);
  auto p = decodeParams(params);
  if (!p) return Unexpected(p.error());
  out.Params = std::move(*p);
  return out;
}

// `out` holds the defaults from the start, so each early return hands them back. Only a refused
// text sets ReadError; a rejected id, a missing file and a failed read look alike to the caller.
ProfileRead getRawConfigWithId(const std::string& id) {
  ProfileRead out{config::DefaultRawConfig(), std::nullopt};
  if (!plainID(id)) return out;
  const std::string home = constant::HomeDir();
  std::ifstream f(constant::JoinPath(home, "profiles/" + id + ".yaml"), std::ios::binary);
  if (!f) return out;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return out;
  auto raw = config::UnmarshalRawConfig(ss.str());
  if (!raw) {
    log::Errorln("unmarshalRawConfig error %v", raw.error().Message());
    out.ReadError = raw.error();
    return out;
  }
  out.Raw = std::move(*raw);
  const std::string dir = constant::JoinPath(home, "providers/" + id);
  movePaths(out.Raw.ProxyProvider, dir);
  movePaths(out.Raw.RuleProvider, dir);
  return out;
}

// The piece after the last comma is added before the loop ends, so there is at least one part. For
// "a," the cut at 1 gives "a", then the search from 2 finds nothing and adds "", so the result is
// ["a",""]. Spaces are kept.
Json splitByComma(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(',', start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() < 2) return Json(text);
  return Json(parts);
}

// Puts one DOMAIN rule per IP-information host ahead of the given rules, in host order.
// "match,Proxy" alone becomes five rules, the first four ending in ",Proxy" and the last as it was
// written.
std::vector<std::string> overrideRules(std::vector<std::string> rules) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  std::optional<std::string> target;
  // Lines of another shape are passed over: the final rule normally follows three-part rules.
  for (const auto& line : rules) {
    auto comma = line.find(',');
    // Exactly one comma passes: "MATCH,x,y" cannot supply the target but stays in the list.
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) continue;
    std::string head(trim(std::string_view(line).substr(0, comma)));
    for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // No break here, so a later MATCH replaces an earlier target; "MATCH , Proxy" gives "Proxy"
    // after trimming.
    if (head == "MATCH") target = std::string(trim(std::string_view(line).substr(comma + 1)));
  }
  if (!target) return rules;
  std::vector<std::string> out;
  out.reserve(rules.size() + kIPInfoHosts.size());
  for (const auto& host : kIPInfoHosts) out.push_back("DOMAIN," + host + "," + *target);
  for (auto& line : rules) out.push_back(std::move(line));
  return out;
}

// Fields not assigned here keep the profile's value, such as RedirPort. The copied ones are taken
// without asking whether the app set them, so a key it left out still replaces the profile's value
// with whatever `a` holds.
config::RawConfig overwriteConfig(config::RawConfig p, const config::RawConfig& a,
                                  const ConfigExtendedParams& params) {
  p.ExternalController = a.ExternalController;
  // The other controller addresses and the secret come from the app too (which leaves them
  // empty): a downloaded profile opens no controller of its own.
  p.ExternalControllerTLS = a.ExternalControllerTLS;
  p.ExternalControllerUnix = a.ExternalControllerUnix;
  p.ExternalControllerPipe = a.ExternalControllerPipe;
  p.Secret = a.Secret;
  p.TCPConcurrent = a.TCPConcurrent;
  p.UnifiedDelay = a.UnifiedDelay;
  p.IPv6 = a.IPv6;
  p.LogLevel = a.LogLevel;
  p.KeepAliveInterval = a.KeepAliveInterval;
  p.MixedPort = a.MixedPort;
  p.FindProcessMode = a.FindProcessMode;
  p.AllowLan = a.AllowLan;
  p.Mode = a.Mode;
  p.GeodataLoader = a.GeodataLoader;
  p.GlobalUA = a.GlobalUA;
  p.GeoXUrl = a.GeoXUrl;
  p.Tun.Enable = a.Tun.Enable;
  p.Tun.Device = a.Tun.Device;
  p.Tun.Stack = a.Tun.Stack;
  p.Tun.DNSHijack = a.Tun.DNSHijack;
  p.Tun.RouteAddress = a.Tun.RouteAddress;

  p.ExternalUI.clear();
  p.ExternalUIURL.clear();
  p.Interface.clear();
  p.Port = 0;
  p.SocksPort = 0;
  p.Profile.StoreSelected = false;

  for (auto& group : p.ProxyGroup)
    if (group.is_object()) group["url"] = "";
  // App hosts win over profile hosts of the same name, and the others stay. Values that are not
  // texts are passed over.
  for (const auto& [name, value] : a.Hosts)
    if (value.is_string()) p.Hosts[name] = splitByComma(value.get<std::string>());
  if (params.OverrideDns) {
    config::RawDNS dns = a.DNS;
    if (dns.NameServerPolicy.is_object())
      for (auto& [key, value] : dns.NameServerPolicy.items())
        if (value.is_string()) value = splitByComma(value.get<std::string>());
    p.DNS = std::move(dns);
  } else {
    // Keeps the profile's DNS section but switches it on, even where the profile says enable:
    // false.
    p.DNS.Enable = true;
  }
  p.Rule = overrideRules(std::move(p.Rule));
  return p;
}

// Takes the configuration from the shared state, not from an argument. The LAN access rules and
// the bind address are set before the ReCreate calls so that the new listeners come up under them.
void updateListeners(bool force) {
  if (!ListenersEnabled()) return;
  auto cfg = CurrentConfig();
  if (!cfg) return;
  if (force) listener::StopListener();
  constant::Tunnel* tun = tunnel::DefaultTunnel().get();
  listener::InboundListeners named(cfg->Listeners.begin(), cfg->Listeners.end());
  listener::PatchInboundListeners(named, tun, true);
  const config::General& g = *cfg->General;
  listener::SetAllowLan(g.AllowLan);
  adapter::inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  adapter::inbound::SetAllowedIPs(g.LanAllowedIPs);
  adapter::inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
  listener::SetBindAddress(g.BindAddress);
  listener::ReCreateHTTP(g.Port, tun);
  listener::ReCreateSocks(g.SocksPort, tun);
  listener::ReCreateRedir(g.RedirPort, tun);
  listener::ReCreateTProxy(g.TProxyPort, tun);
  listener::ReCreateMixed(g.MixedPort, tun);
  listener::ReCreateShadowSocks(g.ShadowSocksConfig, tun);
  listener::ReCreateVmess(g.VmessConfig, tun);
  listener::ReCreateTuic(g.TuicServer, tun);
  listener::ReCreateTun(g.Tun, tun);
}

// When `raw` fails and `fallback` parses, the fallback is applied and the first error still
// returned, so an error does not mean that nothing changed. When both fail, the state, tunnel and
// listeners stay as they were.
constant::Task<std::optional<Error>> applyConfig(config::RawConfig raw, config::RawConfig fallback,
                                                 ConfigExtendedParams params) {
  co_await LockBridge();
  // Declared once the lock is held, so each co_return below releases it, as does an exception.
  BridgeUnlock unlock;
  std::optional<Error> first;
  auto parsed = config::ParseRawConfig(raw);
  if (!parsed) {
    first = parsed.error();
    parsed = config::ParseRawConfig(fallback);
    if (!parsed) co_return first;
  }
  config::ConfigPtr cfg = *parsed;
  {
    // The inner scope frees the mutex before the co_await and before updateListeners, which locks
    // it again through ListenersEnabled and CurrentConfig. The new configuration must be stored by
    // then, or the listeners would be rebuilt from the previous one.
    std::lock_guard lock(state().mu);
    state().current = cfg;
  }
  if (params.IsPatch) {
    patchConfig(*cfg);
  } else {
    co_await hub::ApplyConfig(cfg);
    patchSelectGroup(params);
  }
  updateListeners(false);
  co_return first;
}

// `data` must be a text that itself holds JSON. A decoding error ends the request with nothing
// applied; a profile that cannot be parsed goes on with the defaults, and its read error takes
// precedence over the apply error in the reply.
constant::Task<std::string> handleUpdateConfig(const Json& data) {
  if (!data.is_string()) co_return std::string(kNotJSONString);
  auto decoded = DecodeGenerateConfigParams(data.get_ref<const std::string&>());
  if (!decoded) co_return decoded.error().Message();
  GenerateConfigParams p = std::move(*decoded);
  ProfileRead profile = getRawConfigWithId(p.ProfileID);
  if (p.Params.TestURL) adapter::outboundgroup::SetDefaultTestURL(*p.Params.TestURL);
  config::RawConfig merged = overwriteConfig(std::move(profile.Raw), p.Config, p.Params);
  // A failed parse applies the defaults with the app's settings, so its ports stay.
  config::RawConfig fallback = overwriteConfig(config::DefaultRawConfig(), p.Config, p.Params);
  auto apply = applyConfig(std::move(merged), std::move(fallback), p.Params);
  std::optional<Error> err = co_await std::move(apply);
  if (profile.ReadError) co_return profile.ReadError->Message();
  if (err) co_return err->Message();
  co_return std::string();
}

}  // namespace veyra::bridge
