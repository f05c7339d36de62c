/*
 * Turns a raw profile into a Config of checked, linked sections while borrowing the process-wide
 * settings for the length of the parse. Parse decodes text and ParseRawConfig takes a decoded
 * record; both hold ParseLock and hand over to ParseLocked. That builds the General record, puts
 * it in force through TemporaryGeneral, then runs the section parsers in dependency order: proxies
 * before rules and tunnels, rule providers before rules, DNS and sniffer, hosts before DNS, DNS
 * before TUN. The first error returns at once, and leaving the function, by error or success, puts
 * the earlier settings back.
 */
#include "engine/config/config.h"

#include <nlohmann/json.hpp>

#include "engine/adapter/adapter.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/ranges.h"
#include "engine/common/utils/strings.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/http/http.h"
#include "engine/component/iface/iface.h"
#include "engine/component/keepalive/keepalive.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/resource/etag.h"
#include "engine/config/matchers.h"
#include "engine/config/proxies.h"
#include "engine/log/log.h"

namespace veyra::config {

namespace geodata = component::geodata;
namespace keepalive = component::keepalive;

// The "json" argument selects the json tags in the VEYRA_FIELD entries, so the keys can differ
// from those of the profile: "geoip" in YAML comes out as "geo-ip".
Result<nlohmann::ordered_json> MarshalGeneralJSON(const General& general) {
  return structure::Encode(general, "json");
}

// ---- temporary general settings ----

GeneralSettings ReadGeneralSettings() {
  GeneralSettings s;
  s.Mode = tunnel::Mode();
  s.FindProcessMode = tunnel::FindProcessMode();
  // The resolver keeps the opposite flag, so the value is inverted here and inverted again in
  // ApplyGeneralSettings.
  s.IPv6 = !component::resolver::IPv6Disabled();
  s.TCPConcurrent = component::dialer::GetTcpConcurrent();
  s.InboundTfo = adapter::inbound::Tfo();
  s.InboundMPTCP = adapter::inbound::MPTCP();
  s.KeepAliveIdle = keepalive::KeepAliveIdle();
  s.KeepAliveInterval = keepalive::KeepAliveInterval();
  s.DisableKeepAlive = keepalive::DisableKeepAlive();
  s.UnifiedDelay = adapter::UnifiedDelay().load();
  s.Interface = component::dialer::DefaultInterface();
  s.RoutingMark = component::dialer::GlobalRoutingMark();
  s.GeodataMode = geodata::GeodataMode();
  s.GeodataLoader = geodata::LoaderName();
  s.GeositeMatcher = geodata::SiteMatcher();
  // Filled by position in the order GeoIp, Mmdb, ASN, GeoSite. All four are strings, so a swapped
  // pair would still compile.
  s.GeoXUrl = {geodata::GeoIpUrl(), geodata::MmdbUrl(), geodata::ASNUrl(), geodata::GeoSiteUrl()};
  s.GlobalUA = component::http::UA();
  s.ETagSupport = component::resource::ETag();
  return s;
}

// Counterpart of ReadGeneralSettings; the two must cover the same settings. One that is set here
// but not read there would be put back as the default of GeneralSettings when a TemporaryGeneral
// ends.
void ApplyGeneralSettings(const GeneralSettings& s) {
  tunnel::SetMode(s.Mode);
  tunnel::SetFindProcessMode(s.FindProcessMode);
  component::resolver::SetIPv6Disabled(!s.IPv6);
  component::dialer::SetTcpConcurrent(s.TCPConcurrent);
  adapter::inbound::SetTfo(s.InboundTfo);
  adapter::inbound::SetMPTCP(s.InboundMPTCP);
  keepalive::SetKeepAliveIdle(s.KeepAliveIdle);
  keepalive::SetKeepAliveInterval(s.KeepAliveInterval);
  // The setter is reached only when the flag really changes; applying the value already in force
  // leaves it alone.
  if (keepalive::DisableKeepAlive() != s.DisableKeepAlive)
    keepalive::SetDisableKeepAlive(s.DisableKeepAlive);
  adapter::UnifiedDelay().store(s.UnifiedDelay);
  component::dialer::SetDefaultInterface(s.Interface);
  component::dialer::SetGlobalRoutingMark(s.RoutingMark);
  geodata::SetGeodataMode(s.GeodataMode);
  geodata::SetLoader(s.GeodataLoader);
  geodata::SetSiteMatcher(s.GeositeMatcher);
  geodata::SetGeoIpUrl(s.GeoXUrl.GeoIp);
  geodata::SetMmdbUrl(s.GeoXUrl.Mmdb);
  geodata::SetASNUrl(s.GeoXUrl.ASN);
  geodata::SetGeoSiteUrl(s.GeoXUrl.GeoSite);
  component::http::SetUA(s.GlobalUA);
  component::resource::SetETag(s.ETagSupport);
}

// Works on its own copy of the settings, so the caller's record stays as it was. Apart from the
// two keep-alive times, the values of g replace those in s even when they are empty or zero.
GeneralSettings SettingsOf(const General& g, GeneralSettings s) {
  s.Mode = g.Mode;
  // The process-wide setting is held as text, while General holds an enum.
  s.FindProcessMode = std::string(ToString(g.FindProcessMode));
  s.IPv6 = g.IPv6;
  s.TCPConcurrent = g.TCPConcurrent;
  s.InboundTfo = g.InboundTfo;
  s.InboundMPTCP = g.InboundMPTCP;
  // Whole seconds become nanoseconds: 30 is stored as 30,000,000,000 ns. Zero or a negative number
  // leaves the time already in s, and the interval below follows the same rule.
  if (g.KeepAliveIdle > 0) s.KeepAliveIdle = std::chrono::seconds(g.KeepAliveIdle);
  if (g.KeepAliveInterval > 0) s.KeepAliveInterval = std::chrono::seconds(g.KeepAliveInterval);
  s.DisableKeepAlive = g.DisableKeepAlive;
  s.UnifiedDelay = g.UnifiedDelay;
  s.Interface = g.Interface;
  s.RoutingMark = g.RoutingMark;
  s.GeodataMode = g.GeodataMode;
  s.GeodataLoader = g.GeodataLoader;
  s.GeositeMatcher = g.GeositeMatcher;
  s.GeoXUrl = g.GeoXUrl;
  s.GlobalUA = g.GlobalUA;
  s.ETagSupport = g.ETagSupport;
  return s;
}

// saved_ is initialised before the body runs, so it captures the settings as they were before the
// change. SettingsOf receives a copy, which keeps saved_ intact for the destructor.
TemporaryGeneral::TemporaryGeneral(const General& general) : saved_(ReadGeneralSettings()) {
  ApplyGeneralSettings(SettingsOf(general, saved_));
}

// Writes back the whole snapshot, so a setting changed by someone else during the lifetime is
// overwritten too. That is why users of this class need to hold ParseLock.
TemporaryGeneral::~TemporaryGeneral() { ApplyGeneralSettings(saved_); }

// The mutex is created on the first call, which C++ makes thread-safe, so it does not depend on
// the order in which static objects are constructed.
std::recursive_mutex& ParseLock() {
  static std::recursive_mutex m;
  return m;
}

// ---- section parsers ----

General parseGeneral(const RawConfig& raw) {
  // Tun and TuicServer are left at their defaults here; ParseLocked fills them after the DNS
  // section has been parsed. Authentication and Sniffing also stay unset.
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  // The raw record has its own URL type, so the fields are copied one by one, in the declaration
  // order of GeoXUrl.
  g.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

bool verifyIP6() {
  auto table = component::iface::Interfaces();
  // A failure to list the interfaces counts as having no IPv6, so it turns the TUN IPv6 address
  // off instead of failing the parse.
  if (!table) return false;
  for (const auto& [name, iface] : **table) {
    for (const auto& prefix : iface.Addresses) {
      auto p = netip::Prefix::Parse(prefix.String());
      if (!p) continue;
      netip::Addr a = p->addr().Unmap();
      if (a.Is6() && a.IsGlobalUnicast()) return true;
    }
  }
  return false;
}

// Reads the fake-IP range from the tunnel, not from the raw profile, so it has to run after
// parseDNS for the address to follow the range of the profile being parsed.
void parseTun(General& general, const RawTun& raw) {
  netip::Prefix range = tunnel::FakeIPRange();
  if (!range.IsValid()) range = *netip::Prefix::Parse("198.18.0.1/16");
  auto& t = general.Tun;
  t.Inet4Address = {netip::Prefix(range.addr(), 30)};
  // Both the profile and the machine must offer IPv6, otherwise a configured address is dropped.
  // With the switch off, the interfaces are not scanned at all.
  if (general.IPv6 && verifyIP6())
    t.Inet6Address = raw.Inet6Address;
  else
    t.Inet6Address.clear();
  t.Enable = raw.Enable;
  t.Device = raw.Device;
  t.Stack = raw.Stack;
  t.DNSHijack = raw.DNSHijack;
  t.AutoRoute = raw.AutoRoute;
  t.AutoDetectInterface = raw.AutoDetectInterface;
  t.MTU = raw.MTU;
  t.GSO = raw.GSO;
  t.GSOMaxSize = raw.GSOMaxSize;
  t.IPRoute2TableIndex = raw.IPRoute2TableIndex;
  t.IPRoute2RuleIndex = raw.IPRoute2RuleIndex;
  t.AutoRedirect = raw.AutoRedirect;
  t.AutoRedirectInputMark = raw.AutoRedirectInputMark;
  t.AutoRedirectOutputMark = raw.AutoRedirectOutputMark;
  t.StrictRoute = raw.StrictRoute;
  t.RouteAddress = raw.RouteAddress;
  t.RouteAddressSet = raw.RouteAddressSet;
  t.RouteExcludeAddress = raw.RouteExcludeAddress;
  t.RouteExcludeAddressSet = raw.RouteExcludeAddressSet;
  t.IncludeInterface = raw.IncludeInterface;
  t.ExcludeInterface = raw.ExcludeInterface;
  t.IncludeUID = raw.IncludeUID;
  t.IncludeUIDRange = raw.IncludeUIDRange;
  t.ExcludeUID = raw.ExcludeUID;
  t.ExcludeUIDRange = raw.ExcludeUIDRange;
  t.IncludeAndroidUser = raw.IncludeAndroidUser;
  t.IncludePackage = raw.IncludePackage;
  t.ExcludePackage = raw.ExcludePackage;
  t.EndpointIndependentNat = raw.EndpointIndependentNat;
  t.UDPTimeout = raw.UDPTimeout;
  t.FileDescriptor = raw.FileDescriptor;
  t.Inet4RouteAddress = raw.Inet4RouteAddress;
  t.Inet6RouteAddress = raw.Inet6RouteAddress;
  t.Inet4RouteExcludeAddress = raw.Inet4RouteExcludeAddress;
  t.Inet6RouteExcludeAddress = raw.Inet6RouteExcludeAddress;
}

namespace {

// Matches without regard to case by raising the name to upper case, so "tls" finds TLS. The error
// quotes the name as the profile spelled it.
Result<component::sniffer::Type> SnifferKind(const std::string& name) {
  std::string upper = utils::ToUpper(name);
  for (auto t : component::sniffer::kList)
    if (component::sniffer::String(t) == upper) return t;
  return Unexpected(Errorf("not find the sniffer[%s]", name));
}

}  // namespace

// Builds the sniffers from one of two forms: "sniff", with ports for each protocol, or the older
// "sniffing" list, which shares one port list. A non-empty "sniff" makes the older list ignored,
// unknown names in it included.
Result<SnifferConfigPtr> parseSniffer(const RuleProviderTable& ruleProviders,
                                      const RawSniffer& raw) {
  auto cfg = std::make_shared<component::sniffer::Config>();
  cfg->Enable = raw.Enable;
  cfg->ForceDnsMapping = raw.ForceDnsMapping;
  cfg->ParsePureIp = raw.ParsePureIp;
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = utils::NewUnsignedRangesFromList<std::uint16_t>(entry.Ports);
      if (!ports) return Unexpected(ports.error());
      auto kind = SnifferKind(name);
      if (!kind) return Unexpected(kind.error());
      // An entry without its own override setting inherits the general one. Names that differ only
      // in case, such as "tls" and "TLS", land on the same key, and the one handled later replaces
      // the other.
      cfg->Sniffers[*kind] = {entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
    }
  } else {
    if (raw.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    // Parsed ahead of the loop, so bad ports are an error even when no protocol is listed. The
    // loop copies the ranges instead of moving them because each protocol needs its own set.
    auto ports = utils::NewUnsignedRangesFromList<std::uint16_t>(raw.Ports);
    if (!ports) return Unexpected(ports.error());
    for (const auto& name : raw.Sniffing) {
      auto kind = SnifferKind(name);
      if (!kind) return Unexpected(kind.error());
      cfg->Sniffers[*kind] = {raw.OverrideDest, *ports};
    }
  }
  auto force = parseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", ruleProviders);
  if (!force) return Unexpected(Errorf("error in force-domain, error:%w", force.error()));
  cfg->ForceDomain = std::move(*force);
  auto src = parseIPCIDR(raw.SkipSrcAddress, nullptr, "sniffer.skip-src-address", ruleProviders);
  if (!src) return Unexpected(Errorf("error in skip-src-address, error:%w", src.error()));
  cfg->SkipSrcAddress = std::move(*src);
  auto dst = parseIPCIDR(raw.SkipDstAddress, nullptr, "sniffer.skip-dst-address", ruleProviders);
  if (!dst) return Unexpected(Errorf("error in skip-dst-address, error:%w", dst.error()));
  cfg->SkipDstAddress = std::move(*dst);
  auto skip = parseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", ruleProviders);
  if (!skip) return Unexpected(Errorf("error in skip-domain, error:%w", skip.error()));
  cfg->SkipDomain = std::move(*skip);
  // The conversion to a pointer to const freezes the record: holders of the returned pointer can
  // read it but not change it.
  return SnifferConfigPtr(std::move(cfg));
}

Result<ListenerTable> parseListeners(const RawConfig& raw) {
  ListenerTable out;
  for (std::size_t i = 0; i < raw.Listeners.size(); ++i) {
    auto l = listener::inbound::ParseListener(raw.Listeners[i]);
    // The index counts from zero, so a fault in the second listener is reported as "proxy 1".
    if (!l) return Unexpected(Errorf("proxy %d: %w", i, l.error()));
    // The name is copied out before the listener pointer is moved into the table, which is keyed
    // and sorted by that name.
    std::string name = (*l)->Name();
    if (out.contains(name)) return Unexpected(Errorf("listener %s is the duplicate name", name));
    out.emplace(std::move(name), std::move(*l));
  }
  return out;
}

std::vector<component::auth::AuthUser> parseAuthentication(const std::vector<std::string>& texts) {
  std::vector<component::auth::AuthUser> users;
  for (const auto& t : texts) {
    // Only the first colon splits: "u:p:q" gives user "u" and password "p:q". A trailing colon, as
    // in "u:", gives an empty password.
    auto colon = t.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({t.substr(0, colon), t.substr(colon + 1)});
  }
  return users;
}

// ---- the whole parse ----

namespace {

// Copies field by field between two separate types, so an option added to both still has to be
// added here to take effect.
listener::config::TuicServer TuicServerOf(const RawTuicServer& r) {
  listener::config::TuicServer s;
  s.Enable = r.Enable;
  s.Listen = r.Listen;
  s.Token = r.Token;
  s.Users = r.Users;
  s.Certificate = r.Certificate;
  s.PrivateKey = r.PrivateKey;
  s.CongestionController = r.CongestionController;
  s.MaxIdleTime = r.MaxIdleTime;
  s.AuthenticationTimeout = r.AuthenticationTimeout;
  s.ALPN = r.ALPN;
  s.MaxUdpRelayPacketSize = r.MaxUdpRelayPacketSize;
  s.CWND = r.CWND;
  return s;
}

// The caller must hold ParseLock, since the process-wide settings are changed from the first lines
// on until the return. The lock outlives this call, so restoring them is covered as well.
Result<ConfigPtr> ParseLocked(const RawConfig& raw) {
  log::Infoln("Start initial configuration in progress");
  auto start = std::chrono::steady_clock::now();
  auto cfg = std::make_shared<Config>();

  cfg->General = std::make_shared<General>(parseGeneral(raw));
  // Has to be a named local: an unnamed object would be destroyed at the end of this statement,
  // and the sections below would be built under the old settings.
  TemporaryGeneral temporary(*cfg->General);

  const auto& rc = raw;
  // These aggregates are filled by position. Most of the Controller fields are strings in a row,
  // so reordering the struct would shift values without a compile error.
  cfg->Controller = std::make_shared<Controller>(Controller{
      rc.ExternalController, rc.ExternalControllerTLS, rc.ExternalControllerUnix,
      rc.ExternalControllerPipe, rc.ExternalUI, rc.ExternalUIURL, rc.ExternalUIName,
      rc.ExternalDohServer, rc.Secret,
      Cors{rc.ExternalControllerCors.AllowOrigins, rc.ExternalControllerCors.AllowPrivateNetwork}});
  cfg->Experimental = std::make_shared<Experimental>(
      Experimental{rc.Experimental.Fingerprints, rc.Experimental.QUICDisableGSO,
                   rc.Experimental.QUICDisableECN, rc.Experimental.IP4PEnable});
  cfg->IPTables =
      std::make_shared<IPTables>(IPTables{rc.IPTables.Enable, rc.IPTables.InboundInterface,
                                          rc.IPTables.Bypass, rc.IPTables.DnsRedirect});
  cfg->NTP = std::make_shared<NTP>(NTP{rc.NTP.Enable, rc.NTP.Server, rc.NTP.Port, rc.NTP.Interval,
                                       rc.NTP.DialerProxy, rc.NTP.WriteToSystem});
  cfg->Profile =
      std::make_shared<Profile>(Profile{rc.Profile.StoreSelected, rc.Profile.StoreFakeIP});
  cfg->TLS =
      std::make_shared<TLS>(TLS{rc.TLS.Certificate, rc.TLS.PrivateKey, rc.TLS.CustomTrustCert});

  // Comes before the rules and the tunnels, which name proxies and are checked against this table.
  auto proxies = parseProxies(raw);
  if (!proxies) return Unexpected(proxies.error());
  cfg->Proxies = std::move(proxies->Proxies);
  cfg->Providers = std::move(proxies->Providers);

  auto listeners = parseListeners(raw);
  if (!listeners) return Unexpected(listeners.error());
  cfg->Listeners = std::move(*listeners);

  // These report the loader and matcher in force at this point, which are the profile's choices
  // because the temporary settings are active.
  log::Infoln("Geodata Loader mode: %s", geodata::LoaderName());
  log::Infoln("Geosite Matcher implementation: %s", geodata::SiteMatcher());

  auto ruleProviders = parseRuleProviders(raw);
  if (!ruleProviders) return Unexpected(ruleProviders.error());
  cfg->RuleProviders = std::move(*ruleProviders);
  auto subRules = parseSubRules(raw, cfg->Proxies, cfg->RuleProviders);
  if (!subRules) return Unexpected(subRules.error());
  // The table is stored in the Config before the rules are parsed, so their weak references point
  // at the table that the Config keeps alive.
  cfg->SubRules = std::move(*subRules);
  auto rules = parseRules(raw.Rule, cfg->Proxies, cfg->RuleProviders, cfg->SubRules, "rules");
  if (!rules) return Unexpected(rules.error());
  cfg->Rules = std::move(*rules);

  auto hosts = parseHosts(raw);
  if (!hosts) return Unexpected(hosts.error());
  cfg->Hosts = *hosts;
  auto dns = parseDNS(raw, cfg->Hosts, cfg->RuleProviders);
  if (!dns) return Unexpected(dns.error());
  cfg->DNS = std::make_shared<DNS>(std::move(*dns));

  // Filling Tun and TuicServer this late is harmless to the temporary settings, as GeneralSettings
  // carries neither.
  parseTun(*cfg->General, raw.Tun);
  cfg->General->TuicServer = TuicServerOf(raw.TuicServer);
  cfg->Users = parseAuthentication(raw.Authentication);

  cfg->Tunnels = raw.Tunnels;
  for (const auto& t : cfg->Tunnels) {
    // A tunnel without a proxy name is accepted. A given name may also be a built-in one such as
    // DIRECT, since those are in the same table.
    if (!t.Proxy.empty() && !cfg->Proxies.contains(t.Proxy))
      return Unexpected(Errorf("tunnel proxy %s not found", t.Proxy));
  }

  auto sniffer = parseSniffer(cfg->RuleProviders, raw.Sniffer);
  if (!sniffer) return Unexpected(sniffer.error());
  cfg->Sniffer = std::move(*sniffer);

  // A steady clock is not affected by changes to the system time. The cast drops fractions, so
  // 12.9 ms is logged as 12.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  log::Infoln("Initial configuration complete, total time: %dms", ms);
  return cfg;
}

}  // namespace

Result<ConfigPtr> ParseRawConfig(const RawConfig& raw) {
  std::lock_guard lock(ParseLock());
  return ParseLocked(raw);
}

Result<ConfigPtr> Parse(std::string_view bytes) {
  std::lock_guard lock(ParseLock());
  // Decoding happens under the lock too. The call goes straight to ParseLocked, so the mutex is
  // taken once instead of again through ParseRawConfig.
  auto raw = UnmarshalRawConfig(bytes);
  if (!raw) return Unexpected(raw.error());
  return ParseLocked(*raw);
}

}  // namespace veyra::config
