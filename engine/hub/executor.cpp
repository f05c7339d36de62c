/*
 * Applies a parsed configuration to the engine's process-wide state and reads that state back. An
 * apply holds one async lock from start to end, suspends the tunnel, replaces each section through
 * the helpers here, then spawns the provider loads and sets the tunnel running. Settings that no
 * running component can report are kept in a single State object behind its own mutex. GetGeneral
 * starts from that record and overlays it with live values from the listeners, the tunnel and the
 * general settings.
 */
#include "engine/hub/executor.h"

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "engine/adapter/adapter.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/async_mutex.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/auth/auth.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/iface/iface.h"
#include "engine/component/resolver/host.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/component/updater/updater.h"
#include "engine/dns/enhancer.h"
#include "engine/dns/middleware.h"
#include "engine/dns/resolver.h"
#include "engine/dns/server.h"
#include "engine/listener/auth/auth.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/manager/manager.h"
#include "engine/log/log.h"
#include "engine/ntp/service.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::hub::executor {
namespace {

namespace cp = constant::provider;

// An async mutex because an apply holds it across co_awaits and could resume on another thread,
// while a std::mutex must be unlocked by the thread that locked it.
net::AsyncMutex& executorLock() {
  static net::AsyncMutex m(runtime::DefaultExecutor());
  return m;
}

// `mu` guards every field but `customCerts`. It is held only for short copies and assignments, not
// across a co_await or a hook call, and it is not recursive.
struct State {
  std::mutex mu;
  std::function<void(const std::string&)> loadedHook;
  // Rules parsed against a sub-rule table hold it weakly: it lives here until the next apply.
  std::shared_ptr<config::SubRuleTable> subRules;
  config::General last;  // the settings that have no running owner to read back
  bool applied = false;
  std::string fingerprint;
  bool customCerts = false;  // written under the executor lock
};

State& state() {
  static State s;
  return s;
}

// Releases the executor lock on any exit from ApplyConfig, exceptions included. Create it only
// after Lock() has completed, or it would unlock a lock that is not held.
struct ExecutorUnlock {
  ~ExecutorUnlock() { executorLock().Unlock(); }
};

// Only applies add custom certificates: with none before and none now the trust store is
// already the system's, and rebuilding it (reading the system bundle) is skipped.
void updateCertificates(const config::TLS* tls, bool& customInstalled) {
  const bool wanted = tls != nullptr && !tls->CustomTrustCert.empty();
  if (!customInstalled && !wanted) return;
  // Resetting first drops certificates that the new configuration no longer lists. The flag is
  // raised again only when an addition succeeds: one good and one bad certificate leave it true,
  // two bad ones leave it false.
  component::ca::ResetCertificate();
  customInstalled = false;
  if (!wanted) return;
  for (const auto& cert : tls->CustomTrustCert) {
    auto added = component::ca::AddCertificate(cert);
    if (!added)
      log::Warnln("%s\nadd error: %s", cert, added.error().Message());
    else
      customInstalled = true;
  }
}

void updateExperimental(const config::Experimental* e) {
  // A missing section leaves the earlier settings as they are.
  if (e == nullptr) return;
  // Once set, these stay for the life of the process.
  if (e->QUICDisableGSO) ::setenv("VEYRA_QUIC_DISABLE_GSO", "true", 1);
  if (e->QUICDisableECN) ::setenv("VEYRA_QUIC_DISABLE_ECN", "true", 1);
  component::dialer::GetIP4PEnable(e->IP4PEnable);
}

void updateUsers(const std::vector<component::auth::AuthUser>& users) {
  auto authenticator = component::auth::NewAuthenticator(users);
  // Installed even when null, so the previous authenticator never outlives an apply; only the log
  // line depends on having one.
  listener::auth::Default()->SetAuthenticator(authenticator);
  if (authenticator) log::Infoln("Authentication of local server updated");
}

void updateSniffer(const config::SnifferConfigPtr& cfg) {
  // Without a sniffer section a default configuration is used, so the tunnel's previous dispatcher
  // is still replaced.
  component::sniffer::Config c = cfg ? *cfg : component::sniffer::Config{};
  auto [dispatcher, err] = component::sniffer::NewDispatcher(std::move(c));
  if (!err.IsNil()) log::Warnln("initial sniffer failed, err:%v", err.Message());
  // An error is only logged: whatever dispatcher came back is installed, which is why the pointer
  // is tested before Enable().
  tunnel::UpdateSniffer(dispatcher);
  if (dispatcher && dispatcher->Enable())
    log::Infoln("Sniffer is loaded and working");
  else
    log::Infoln("Sniffer is closed");
}

void updateHosts(const config::HostsPtr& hosts) {
  // A missing table becomes an empty one, so hosts from the previous apply do not linger.
  component::resolver::SetDefaultHosts(hosts ? hosts
                                             : std::make_shared<component::resolver::Hosts>());
}

dns::DNSMode dnsModeOf(constant::DNSMode m) {
  switch (m) {
    case constant::DNSMode::FakeIP:
      return dns::DNSMode::FakeIP;
    case constant::DNSMode::Mapping:
      return dns::DNSMode::Mapping;
    default:
      return dns::DNSMode::Normal;
  }
}

void updateDNS(const config::DNS* c, bool generalIPv6) {
  namespace res = component::resolver;
  // A missing or disabled section clears the resolvers, enhancer and local server of the previous
  // apply, and recreates the listening server with no address or resolver.
  if (c == nullptr || !c->Enable) {
    res::SetDefaultResolver(nullptr);
    res::SetDefaultEnhancer(nullptr);
    res::SetDefaultLocalServer(nullptr);
    res::SetProxyServerHostResolver(nullptr);
    res::SetDirectHostResolver(nullptr);
    dns::ReCreateServer("", nullptr, nullptr);
    return;
  }
  dns::Config cfg;
  cfg.Main = c->NameServer;
  cfg.Fallback = c->Fallback;
  cfg.Default = c->DefaultNameserver;
  cfg.ProxyServer = c->ProxyServerNameserver;
  cfg.DirectServer = c->DirectNameServer;
  cfg.DirectFollowPolicy = c->DirectFollowPolicy;
  // Both switches must be on: with IPv6 enabled for DNS but disabled in the general settings, this
  // is false.
  cfg.IPv6 = c->IPv6 && generalIPv6;
  cfg.IPv6Timeout = c->IPv6Timeout;
  cfg.EnhancedMode = dnsModeOf(c->EnhancedMode);
  cfg.FallbackIPFilter.assign(c->FallbackIPFilter.begin(), c->FallbackIPFilter.end());
  cfg.FallbackDomainFilter.assign(c->FallbackDomainFilter.begin(), c->FallbackDomainFilter.end());
  cfg.Pool = c->FakeIPRange;
  // The table is shared with the configuration, not copied; the cast only drops const to fit the
  // field's type.
  cfg.Hosts = std::const_pointer_cast<res::Hosts>(c->Hosts);
  cfg.Policy = c->NameServerPolicy;
  cfg.CacheAlgorithm = c->CacheAlgorithm;

  auto resolvers = dns::NewResolver(cfg);
  auto enhancer = dns::NewEnhancer(cfg);
  // Carries state over from the enhancer still installed, so it must run before SetDefaultEnhancer
  // below replaces that one. With none installed, or one of another type, the cast gives null and
  // the new enhancer starts fresh.
  if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(res::DefaultEnhancer()))
    enhancer->PatchFrom(*old);
  res::SetDefaultResolver(dns::AsEngineResolver(resolvers));
  res::SetDefaultEnhancer(enhancer);
  res::SetDefaultLocalServer(
      std::make_shared<dns::LocalServer>(dns::NewHandler(resolvers.Resolver, enhancer)));
  res::SetUseSystemHosts(c->UseSystemHosts);
  // Without a dedicated resolver for proxy server or direct hosts, the main one does that work.
  auto proxyResolver = resolvers.ProxyResolver ? resolvers.ProxyResolver : resolvers.Resolver;
  auto directResolver = resolvers.DirectResolver ? resolvers.DirectResolver : resolvers.Resolver;
  res::SetProxyServerHostResolver(proxyResolver);
  res::SetDirectHostResolver(directResolver);
  dns::ReCreateServer(c->Listen, resolvers.Resolver, enhancer);
}

// Runs detached, so it holds the provider by value and logs a failure instead of returning it.
// Compatible providers are left to initialCompatible, which ApplyConfig starts later.
constant::Task<void> loadProvider(std::shared_ptr<cp::Provider> p) {
  if (p->VehicleType() == cp::VehicleType::Compatible) co_return;
  const std::string name = p->Name();
  log::Infoln("Start initial provider %s", name);
  auto done = co_await p->Initial();
  if (done) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(state().mu);
      // Copied under the lock and called outside it, so a hook that calls SetLoadedHook does not
      // deadlock.
      hook = state().loadedHook;
    }
    if (hook) hook(name);
    co_return;
  }
  if (p->Type() == cp::ProviderType::Proxy)
    log::Errorln("initial proxy provider %s error: %v", name, done.error().Message());
  else
    log::Errorln("initial rule provider %s error: %v", name, done.error().Message());
}

// Unlike loadProvider, this does not call the loaded hook.
constant::Task<void> initialCompatible(cp::ProxyProviderPtr p) {
  const std::string name = p->Name();
  auto done = co_await p->Initial();
  if (!done) log::Errorln("initial Compatible provider %s error: %v", name, done.error().Message());
}

// Asks glibc to return free heap memory to the system; ApplyConfig calls it once the old proxies,
// rules and resolvers have been replaced.
void releaseMemory() { ::malloc_trim(0); }

}  // namespace

// Takes the bare host, without brackets: "::1" with port 123 gives "[::1]:123", and "ntp.test"
// gives "ntp.test:123".
std::string ntpAddress(const std::string& server, int port) {
  std::string host = server.find(':') != std::string::npos ? "[" + server + "]" : server;
  return host + ":" + std::to_string(port);
}

// Does not take config::ParseLock itself; ApplyConfig holds it around the call. The current
// settings are read first and passed to SettingsOf along with `g`.
void updateGeneral(const config::General& g, bool logLines) {
  config::ApplyGeneralSettings(config::SettingsOf(g, config::ReadGeneralSettings()));
  // Flushed after the settings are in force, so later interface lookups do not use entries cached
  // before the change.
  component::iface::FlushCache();
  {
    std::lock_guard lock(state().mu);
    state().fingerprint = g.GlobalClientFingerprint;
  }
  if (!logLines) return;
  if (g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  // The mark is logged in hexadecimal, so 255 shows as 0xff; zero logs nothing.
  if (g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
}

// Locks State::mu, so it must not be called by code already holding it.
std::string GlobalClientFingerprint() {
  std::lock_guard lock(state().mu);
  return state().fingerprint;
}

// The geo switches, and a new web UI updater that downloads the UI when its folder is empty;
// the apply waits for that download.
constant::Task<void> updateUpdater(const config::Config& cfg) {
  namespace up = component::updater;
  up::SetGeoAutoUpdate(cfg.General->GeoAutoUpdate);
  up::SetGeoUpdateInterval(cfg.General->GeoUpdateInterval);
  // Stands in for a missing controller section. It is a named local because `c` may refer to it
  // until the function ends.
  config::Controller none;
  const config::Controller& c = cfg.Controller ? *cfg.Controller : none;
  auto u = up::NewUiUpdater(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  up::SetDefaultUIUpdater(u);
  co_await u->AutoDownloadUI();
}

// `cfg` is held by value, which keeps `general` and the other references into it valid across the
// co_awaits. A second apply waits at the first line until this one has ended, UI download
// included.
constant::Task<void> ApplyConfig(config::ConfigPtr cfg) {
  co_await executorLock().Lock();
  ExecutorUnlock unlock;
  const config::General& general = *cfg->General;
  log::SetLevel(general.LogLevel);
  // From here until OnRunning the tunnel is held back, so the proxies and rules can be replaced
  // one after the other.
  tunnel::OnSuspend();
  updateCertificates(cfg->TLS.get(), state().customCerts);
  updateExperimental(cfg->Experimental.get());
  updateUsers(cfg->Users);
  tunnel::UpdateProxies(cfg->Proxies, cfg->Providers);
  {
    std::lock_guard lock(state().mu);
    state().subRules = cfg->SubRules;
  }
  // The tunnel gets its own copy. Moving the table out of `cfg` would empty the one that the
  // parsed rules point to weakly.
  config::SubRuleTable subRules = cfg->SubRules ? *cfg->SubRules : config::SubRuleTable{};
  tunnel::UpdateRules(cfg->Rules, std::move(subRules), cfg->RuleProviders);
  updateSniffer(cfg->Sniffer);
  updateHosts(cfg->Hosts);
  {
    // A parse applies its own general settings for its duration; never both at once.
    std::lock_guard parse(config::ParseLock());
    updateGeneral(general, true);
  }
  {
    std::lock_guard lock(state().mu);
    // Recorded only once the settings are in force, so GetGeneral does not take its base from an
    // apply that has yet to reach them.
    state().last = general;
    state().applied = true;
  }
  if (cfg->NTP && cfg->NTP->Enable) {
    std::string address = ntpAddress(cfg->NTP->Server, cfg->NTP->Port);
    co_await ntp::ReCreateNTPService(std::move(address), cfg->NTP->Interval,
                                     cfg->NTP->DialerProxy, cfg->NTP->WriteToSystem);
  }
  updateDNS(cfg->DNS.get(), general.IPv6);
  constant::Tunnel* tun = tunnel::DefaultTunnel().get();
  listener::PatchTunnel(cfg->Tunnels, tun);
  tunnel::OnInnerLoading();
  listener::inner::New(tun);
  // Loads are spawned, not awaited, so a slow provider does not hold up the apply. Compatible ones
  // return at once here and are started in the second pass, after OnRunning.
  for (const auto& [name, p] : cfg->Providers)
    runtime::SpawnStrand(loadProvider(p), "load provider " + name);
  for (const auto& [name, p] : cfg->RuleProviders)
    runtime::SpawnStrand(loadProvider(p), "load rule provider " + name);
  releaseMemory();
  tunnel::OnRunning();
  for (const auto& [name, p] : cfg->Providers) {
    if (p->VehicleType() != cp::VehicleType::Compatible) continue;
    log::Infoln("Start initial Compatible provider %s", name);
    runtime::SpawnStrand(initialCompatible(p), "initial compatible provider " + name);
  }
  co_await updateUpdater(*cfg);
  component::resolver::ResetConnection();
}

// Starts from the last applied settings and overwrites the fields that have a live source; fields
// not assigned below keep their configured value.
config::General GetGeneral() {
  config::General g;
  {
    std::lock_guard lock(state().mu);
    g = state().last;
    // Before the first apply these two names are reported, unless the general settings hold
    // non-empty ones, which replace them below.
    if (!state().applied) {
      g.GeodataLoader = "memconservative";
      g.GeositeMatcher = "succinct";
    }
  }
  auto ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  g.Tun = TunRecord(g.Tun);
  // The configured users are dropped first, so the list is empty when no authenticator is
  // installed.
  g.Authentication.clear();
  if (auto a = listener::auth::Default()->Authenticator()) g.Authentication = a->Users();
  // The lists come as pointers; a null one is reported as an empty list.
  auto copy = [](const auto& p) { return p ? *p : std::vector<netip::Prefix>{}; };
  g.SkipAuthPrefixes = copy(adapter::inbound::SkipAuthPrefixes());
  g.LanAllowedIPs = copy(adapter::inbound::AllowedIPs());
  g.LanDisAllowedIPs = copy(adapter::inbound::DisAllowedIPs());
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  const auto s = config::ReadGeneralSettings();
  g.InboundTfo = s.InboundTfo;
  g.InboundMPTCP = s.InboundMPTCP;
  g.Mode = s.Mode;
  g.UnifiedDelay = s.UnifiedDelay;
  g.LogLevel = log::Level();
  g.IPv6 = s.IPv6;
  g.Interface = s.Interface;
  g.RoutingMark = s.RoutingMark;
  g.GeoXUrl = s.GeoXUrl;
  g.GeoAutoUpdate = component::updater::GeoAutoUpdate();
  g.GeoUpdateInterval = component::updater::GeoUpdateInterval();
  g.GeodataMode = s.GeodataMode;
  if (!s.GeodataLoader.empty()) g.GeodataLoader = s.GeodataLoader;
  if (!s.GeositeMatcher.empty()) g.GeositeMatcher = s.GeositeMatcher;
  g.TCPConcurrent = s.TCPConcurrent;
  // A mode that does not parse leaves the value from the last apply.
  if (auto m = config::ParseFindProcessMode(s.FindProcessMode)) g.FindProcessMode = *m;
  g.Sniffing = tunnel::IsSniffing();
  // This locks State::mu again, which works only because the scope at the top has already released
  // it.
  g.GlobalClientFingerprint = GlobalClientFingerprint();
  g.GlobalUA = s.GlobalUA;
  g.ETagSupport = s.ETagSupport;
  // The cast to whole seconds truncates: 1500 ms is reported as 1.
  g.KeepAliveIdle = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(s.KeepAliveIdle).count());
  g.KeepAliveInterval = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(s.KeepAliveInterval).count());
  g.DisableKeepAlive = s.DisableKeepAlive;
  return g;
}

Result<std::string> readConfig(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing.
  if (!std::filesystem::exists(path, ec))
    return Unexpected("stat " + path + ": no such file or directory");
  std::ifstream f(path, std::ios::binary);
  if (!f) return Unexpected("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Unexpected("read " + path + ": " + std::strerror(errno));
  std::string bytes = ss.str();
  // Streaming an empty file sets failbit on `ss`, not badbit on `f`, so emptiness is caught here
  // and not by the read check.
  if (bytes.empty()) return Unexpected("configuration file " + path + " is empty");
  return bytes;
}

// Only reads and parses; nothing takes effect until the result is given to ApplyConfig. A read
// error is passed on unchanged.
Result<config::ConfigPtr> ParseWithPath(const std::string& path) {
  auto bytes = readConfig(path);
  if (!bytes) return Unexpected(bytes.error());
  return config::Parse(*bytes);
}

listener::config::Tun TunRecord(listener::config::Tun applied) {
  if (listener::LastTunConf()) return listener::GetTunConf();
  // `applied` is a copy, so clearing Enable does not touch the caller's record.
  applied.Enable = false;
  return applied;
}

void Shutdown() {
  listener::Cleanup();
  // There may be no enhancer, as after an apply with DNS disabled.
  if (auto e = component::resolver::DefaultEnhancer()) e->StoreFakePoolState();
  log::Warnln("Ravlin shutting down");
}

// Replaces the previous hook; an empty function turns the call off. A load that has already copied
// the old hook still calls it.
void SetLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(state().mu);
  state().loadedHook = std::move(hook);
}

}  // namespace veyra::hub::executor
