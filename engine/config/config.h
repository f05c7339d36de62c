// The parsed configuration: every section of a profile checked and turned into the objects the
// executor installs. Parsing builds, it installs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/component/auth/auth.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/config/dns.h"
#include "engine/config/raw_config.h"
#include "engine/config/rules.h"
#include "engine/listener/config/servers.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/config/tunnel.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::config {

// JSON keys "geo-ip", "mmdb", "asn", "geo-site" (the YAML keys differ).
struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};
VEYRA_RECORD(GeoXUrl, VEYRA_FIELD(GeoIp, R"(json:"geo-ip")"), VEYRA_FIELD(Mmdb, R"(json:"mmdb")"),
             VEYRA_FIELD(ASN, R"(json:"asn")"), VEYRA_FIELD(GeoSite, R"(json:"geo-site")"))

struct Inbound {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  listener::config::Tun Tun;
  listener::config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;  // user names, filled only when reporting
  std::vector<netip::Prefix> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};
VEYRA_RECORD(Inbound, VEYRA_FIELD(Port, R"(json:"port")"),
             VEYRA_FIELD(SocksPort, R"(json:"socks-port")"),
             VEYRA_FIELD(RedirPort, R"(json:"redir-port")"),
             VEYRA_FIELD(TProxyPort, R"(json:"tproxy-port")"),
             VEYRA_FIELD(MixedPort, R"(json:"mixed-port")"), VEYRA_FIELD(Tun, R"(json:"tun")"),
             VEYRA_FIELD(TuicServer, R"(json:"tuic-server")"),
             VEYRA_FIELD(ShadowSocksConfig, R"(json:"ss-config")"),
             VEYRA_FIELD(VmessConfig, R"(json:"vmess-config")"),
             VEYRA_FIELD(Authentication, R"(json:"authentication")"),
             VEYRA_FIELD(SkipAuthPrefixes, R"(json:"skip-auth-prefixes")"),
             VEYRA_FIELD(LanAllowedIPs, R"(json:"lan-allowed-ips")"),
             VEYRA_FIELD(LanDisAllowedIPs, R"(json:"lan-disallowed-ips")"),
             VEYRA_FIELD(AllowLan, R"(json:"allow-lan")"),
             VEYRA_FIELD(BindAddress, R"(json:"bind-address")"),
             VEYRA_FIELD(InboundTfo, R"(json:"inbound-tfo")"),
             VEYRA_FIELD(InboundMPTCP, R"(json:"inbound-mptcp")"))

// The runtime general settings; its JSON form is also what GET /configs answers.
struct General : Inbound {
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;  // hours
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  config::FindProcessMode FindProcessMode = config::FindProcessMode::Always;
  bool Sniffing = false;  // filled only when reporting
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  int KeepAliveIdle = 0;      // seconds; 0 keeps the default
  int KeepAliveInterval = 0;  // seconds; 0 keeps the default
  bool DisableKeepAlive = false;
};
VEYRA_RECORD(General, VEYRA_EMBED(Inbound), VEYRA_FIELD(Mode, R"(json:"mode")"),
             VEYRA_FIELD(UnifiedDelay, R"(json:"unified-delay")"),
             VEYRA_FIELD(LogLevel, R"(json:"log-level")"), VEYRA_FIELD(IPv6, R"(json:"ipv6")"),
             VEYRA_FIELD(Interface, R"(json:"interface-name")"),
             VEYRA_FIELD(RoutingMark, R"(json:"routing-mark")"),
             VEYRA_FIELD(GeoXUrl, R"(json:"geox-url")"),
             VEYRA_FIELD(GeoAutoUpdate, R"(json:"geo-auto-update")"),
             VEYRA_FIELD(GeoUpdateInterval, R"(json:"geo-update-interval")"),
             VEYRA_FIELD(GeodataMode, R"(json:"geodata-mode")"),
             VEYRA_FIELD(GeodataLoader, R"(json:"geodata-loader")"),
             VEYRA_FIELD(GeositeMatcher, R"(json:"geosite-matcher")"),
             VEYRA_FIELD(TCPConcurrent, R"(json:"tcp-concurrent")"),
             VEYRA_FIELD(FindProcessMode, R"(json:"find-process-mode")"),
             VEYRA_FIELD(Sniffing, R"(json:"sniffing")"),
             VEYRA_FIELD(GlobalClientFingerprint, R"(json:"global-client-fingerprint")"),
             VEYRA_FIELD(GlobalUA, R"(json:"global-ua")"),
             VEYRA_FIELD(ETagSupport, R"(json:"etag-support")"),
             VEYRA_FIELD(KeepAliveIdle, R"(json:"keep-alive-idle")"),
             VEYRA_FIELD(KeepAliveInterval, R"(json:"keep-alive-interval")"),
             VEYRA_FIELD(DisableKeepAlive, R"(json:"disable-keep-alive")"))

Result<nlohmann::ordered_json> MarshalGeneralJSON(const General& general);

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  std::vector<std::string> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int Port = 0;
  int Interval = 0;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> CustomTrustCert;
};

using ListenerTable = std::map<std::string, listener::inbound::InboundListenerPtr>;
using SnifferConfigPtr = std::shared_ptr<const component::sniffer::Config>;

// Every member is made new by each parse. `SubRules` must stay alive as long as the rules that
// were parsed against it are in use (SUB-RULE rules hold it weakly).
struct Config {
  std::shared_ptr<config::General> General;
  std::shared_ptr<config::Controller> Controller;
  std::shared_ptr<config::Experimental> Experimental;
  std::shared_ptr<config::IPTables> IPTables;
  std::shared_ptr<config::NTP> NTP;
  std::shared_ptr<config::DNS> DNS;
  HostsPtr Hosts;
  std::shared_ptr<config::Profile> Profile;
  RuleList Rules;
  std::shared_ptr<SubRuleTable> SubRules;
  std::vector<component::auth::AuthUser> Users;
  ProxyTable Proxies;
  ListenerTable Listeners;
  tunnel::ProviderTable Providers;
  RuleProviderTable RuleProviders;
  std::vector<listener::config::Tunnel> Tunnels;
  SnifferConfigPtr Sniffer;
  std::shared_ptr<config::TLS> TLS;
};
using ConfigPtr = std::shared_ptr<Config>;

// The process-wide settings that a parse uses while it builds (outbounds, providers and geo
// matchers read them) and that the executor applies for good.
struct GeneralSettings {
  TunnelMode Mode = TunnelMode::Rule;
  std::string FindProcessMode;
  bool IPv6 = false;
  bool TCPConcurrent = false;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::chrono::nanoseconds KeepAliveIdle{0};
  std::chrono::nanoseconds KeepAliveInterval{0};
  bool DisableKeepAlive = false;
  bool UnifiedDelay = false;
  std::string Interface;
  std::int32_t RoutingMark = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  config::GeoXUrl GeoXUrl;
  std::string GlobalUA;
  bool ETagSupport = false;
};

// The settings in force now.
GeneralSettings ReadGeneralSettings();
// Sets every one of them process-wide, without log lines.
void ApplyGeneralSettings(const GeneralSettings& settings);
// `current` with the values of `general` laid over it (a keep-alive time of 0 keeps current's).
GeneralSettings SettingsOf(const config::General& general, GeneralSettings current);

// Applies a general record for its lifetime: the earlier settings come back when it ends,
// whichever way the scope is left.
class TemporaryGeneral {
 public:
  explicit TemporaryGeneral(const config::General& general);
  ~TemporaryGeneral();
  TemporaryGeneral(const TemporaryGeneral&) = delete;
  TemporaryGeneral& operator=(const TemporaryGeneral&) = delete;

 private:
  GeneralSettings saved_;
};

// Held by every parse, and by whoever applies a configuration, so that the temporary settings
// of one never mix with another's. Recursive: an apply may parse while holding it.
std::recursive_mutex& ParseLock();

// UnmarshalRawConfig, then ParseRawConfig.
Result<ConfigPtr> Parse(std::string_view bytes);
// All sections in order; the first error ends the parse and no Config is returned.
Result<ConfigPtr> ParseRawConfig(const RawConfig& raw);

// ---- section parsers ----

config::General parseGeneral(const RawConfig& raw);
// The TUN record from "tun", the general IPv6 switch and the fake-IP range in force.
void parseTun(config::General& general, const RawTun& raw);
// True when an interface holds a global unicast IPv6 address.
bool verifyIP6();
Result<SnifferConfigPtr> parseSniffer(const RuleProviderTable& ruleProviders,
                                      const RawSniffer& raw);
Result<ListenerTable> parseListeners(const RawConfig& raw);
// "user:password" cut at the first ":"; texts without one are skipped.
std::vector<component::auth::AuthUser> parseAuthentication(const std::vector<std::string>& texts);

}  // namespace veyra::config
