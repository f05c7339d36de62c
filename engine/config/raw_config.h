// The whole profile as one record: read from a YAML file over the defaults, or from the app's
// JSON over an empty record, and written back as JSON. Only data; the configuration parser
// checks it and derives the running settings.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/common/structure/structure.h"
#include "engine/constant/types.h"
#include "engine/config/modes.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/config/tunnel.h"

namespace veyra::config {

// An option map (a proxy, group, provider or listener) read later by its own parser.
using OptionMap = nlohmann::ordered_json;

// Who may call the external controller from a browser page on another origin. An empty record
// lists no origin, while the YAML defaults list "*" and allow private networks.
struct RawCors {
  // The defaulted comparison covers every member, so a member added to a record takes part without
  // further work. A struct nested in another needs its own operator, or the outer comparison would
  // be deleted.
  bool operator==(const RawCors&) const = default;
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};
// Ties each member to its key in YAML and in JSON. The language offers no way to list members by
// itself, so a new member must be added here as well as in the struct to be read or written. The
// raw strings keep the quotes inside the tags free of escapes.
VEYRA_RECORD(RawCors, VEYRA_FIELD(AllowOrigins, R"(yaml:"allow-origins" json:"allow-origins")"),
             VEYRA_FIELD(AllowPrivateNetwork,
                         R"(yaml:"allow-private-network" json:"allow-private-network")"))

struct RawFallbackFilter {
  bool operator==(const RawFallbackFilter&) const = default;
  // Off in an empty record; DefaultRawConfig turns it on together with the code "CN".
  bool GeoIP = false;
  std::string GeoIPCode;
  // Kept as texts, so a malformed range is not noticed while the profile is read but only by
  // whoever parses it later. The prefixes in RawTun, by contrast, are typed.
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
};
// The keys are the same in YAML and JSON, and they sit inside "fallback-filter" of the "dns"
// section.
VEYRA_RECORD(RawFallbackFilter, VEYRA_FIELD(GeoIP, R"(yaml:"geoip" json:"geoip")"),
             VEYRA_FIELD(GeoIPCode, R"(yaml:"geoip-code" json:"geoip-code")"),
             VEYRA_FIELD(IPCIDR, R"(yaml:"ipcidr" json:"ipcidr")"),
             VEYRA_FIELD(Domain, R"(yaml:"domain" json:"domain")"),
             VEYRA_FIELD(GeoSite, R"(yaml:"geosite" json:"geosite")"))

struct RawDNS {
  bool operator==(const RawDNS&) const = default;
  // False even in the defaults, although most of the values below are then already filled in.
  bool Enable = false;
  bool PreferH3 = false;
  // Separate from the profile's top-level "ipv6": the defaults set that one to true and leave this
  // one false.
  bool IPv6 = false;
  unsigned IPv6Timeout = 0;  // milliseconds
  // This and the next switch are false in an empty record but true in the defaults, so JSON from
  // the app must carry both keys to keep them on.
  bool UseHosts = false;
  bool UseSystemHosts = false;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  // Normal in an empty record but Mapping in the defaults, so the two ways of reading a profile
  // start from different modes.
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::string FakeIPRange;
  // Which way these names work depends on FakeIPFilterMode below: as a blacklist or in another
  // mode. The defaults hold three names from connectivity checks.
  std::vector<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::FilterBlackList;
  // The defaults are bare IP addresses, which can be reached without resolving a name first; the
  // default NameServer list contains a host name that cannot.
  std::vector<std::string> DefaultNameserver;
  // Left empty by the defaults, so an empty text has to be understood as no choice made.
  std::string CacheAlgorithm;
  // Key to a text or a text list, in the order written; null when absent.
  nlohmann::ordered_json NameServerPolicy;
  // Like the next list, empty by default, so an empty list means that the profile names no servers
  // of this kind.
  std::vector<std::string> ProxyServerNameserver;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
};
// The position in this list sets the order of the keys in the JSON output. Both formats spell
// "nameserver" as one word, although the members write NameServer.
VEYRA_RECORD(
    RawDNS, VEYRA_FIELD(Enable, R"(yaml:"enable" json:"enable")"),
    VEYRA_FIELD(PreferH3, R"(yaml:"prefer-h3" json:"prefer-h3")"),
    VEYRA_FIELD(IPv6, R"(yaml:"ipv6" json:"ipv6")"),
    VEYRA_FIELD(IPv6Timeout, R"(yaml:"ipv6-timeout" json:"ipv6-timeout")"),
    VEYRA_FIELD(UseHosts, R"(yaml:"use-hosts" json:"use-hosts")"),
    VEYRA_FIELD(UseSystemHosts, R"(yaml:"use-system-hosts" json:"use-system-hosts")"),
    VEYRA_FIELD(RespectRules, R"(yaml:"respect-rules" json:"respect-rules")"),
    VEYRA_FIELD(NameServer, R"(yaml:"nameserver" json:"nameserver")"),
    VEYRA_FIELD(Fallback, R"(yaml:"fallback" json:"fallback")"),
    VEYRA_FIELD(FallbackFilter, R"(yaml:"fallback-filter" json:"fallback-filter")"),
    VEYRA_FIELD(Listen, R"(yaml:"listen" json:"listen")"),
    VEYRA_FIELD(EnhancedMode, R"(yaml:"enhanced-mode" json:"enhanced-mode")"),
    VEYRA_FIELD(FakeIPRange, R"(yaml:"fake-ip-range" json:"fake-ip-range")"),
    VEYRA_FIELD(FakeIPFilter, R"(yaml:"fake-ip-filter" json:"fake-ip-filter")"),
    VEYRA_FIELD(FakeIPFilterMode, R"(yaml:"fake-ip-filter-mode" json:"fake-ip-filter-mode")"),
    VEYRA_FIELD(DefaultNameserver, R"(yaml:"default-nameserver" json:"default-nameserver")"),
    VEYRA_FIELD(CacheAlgorithm, R"(yaml:"cache-algorithm" json:"cache-algorithm")"),
    VEYRA_FIELD(NameServerPolicy, R"(yaml:"nameserver-policy" json:"nameserver-policy")"),
    VEYRA_FIELD(ProxyServerNameserver,
                R"(yaml:"proxy-server-nameserver" json:"proxy-server-nameserver")"),
    VEYRA_FIELD(DirectNameServer, R"(yaml:"direct-nameserver" json:"direct-nameserver")"),
    VEYRA_FIELD(DirectNameServerFollowPolicy,
                R"(yaml:"direct-nameserver-follow-policy" json:"direct-nameserver-follow-policy")"))

struct RawNTP {
  bool operator==(const RawNTP&) const = default;
  // Off by default, although the defaults already name a server, port 123 and an interval of 30
  // minutes.
  bool Enable = false;
  std::string Server;
  // An int with no range check at this level, so a value outside 1 to 65535 can be stored. 123 is
  // the standard NTP port, and 0 is what an empty record holds.
  int Port = 0;
  int Interval = 0;  // minutes
  // Empty when the profile names no outbound for this traffic; the text is not matched against the
  // proxies here.
  std::string DialerProxy;
  // False in both starting records, so a profile has to ask for it.
  bool WriteToSystem = false;
};
// No key is left out of the JSON when empty, so the app sees the whole section even while it is
// disabled.
VEYRA_RECORD(RawNTP, VEYRA_FIELD(Enable, R"(yaml:"enable" json:"enable")"),
             VEYRA_FIELD(Server, R"(yaml:"server" json:"server")"),
             VEYRA_FIELD(Port, R"(yaml:"port" json:"port")"),
             VEYRA_FIELD(Interval, R"(yaml:"interval" json:"interval")"),
             VEYRA_FIELD(DialerProxy, R"(yaml:"dialer-proxy" json:"dialer-proxy")"),
             VEYRA_FIELD(WriteToSystem, R"(yaml:"write-to-system" json:"write-to-system")"))

// The TUN keys of the profile: those of listener::config::Tun without "inet4-address", whose
// address the parser derives from the fake-IP range.
struct RawTun {
  bool operator==(const RawTun&) const = default;
  // Stays false in the defaults, which nevertheless prepare the stack, the hijacked address, the
  // automatic routes and the IPv6 prefix.
  bool Enable = false;
  std::string Device;
  // The initialiser and the default agree here, so JSON without the key gives the same stack as
  // YAML without it.
  constant::TUNStack Stack = constant::TUNStack::TunGvisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  // Zero stands for "not given": the JSON form leaves the key out at zero, and reading that form
  // back yields zero again.
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  // Typed prefixes, so each entry is turned from text into an address and a length during the
  // decode. The default fdfe:dcba:9876::1/126 covers four addresses, ending in ::0 to ::3.
  std::vector<netip::Prefix> Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  bool StrictRoute = false;
  // Prefixes of either family are listed here, while the fields at the end of the struct split the
  // same kind of list into IPv4 and IPv6. All of them are kept as written; nothing is merged at
  // this stage.
  std::vector<netip::Prefix> RouteAddress;
  // Texts and not prefixes, in contrast to RouteAddress, because an entry names a set.
  std::vector<std::string> RouteAddressSet;
  std::vector<netip::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  // Single user IDs as numbers; ranges go into the text list that follows, so a range does not fit
  // here.
  std::vector<std::uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<std::uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  // Zero in an empty record. Its JSON key has no "omitempty", so the app reads the number back
  // even when it is 0.
  int FileDescriptor = 0;
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
};
// "omitempty" drops a key whose value is zero, false or empty. That loses nothing on the way back,
// because JSON is read over an empty record; laid over the defaults, a dropped "inet6-address"
// would turn into the default prefix. AutoDetectInterface has a YAML key only, so in JSON it goes
// by its field name.
VEYRA_RECORD(
    RawTun, VEYRA_FIELD(Enable, R"(yaml:"enable" json:"enable")"),
    VEYRA_FIELD(Device, R"(yaml:"device" json:"device")"),
    VEYRA_FIELD(Stack, R"(yaml:"stack" json:"stack")"),
    VEYRA_FIELD(DNSHijack, R"(yaml:"dns-hijack" json:"dns-hijack")"),
    VEYRA_FIELD(AutoRoute, R"(yaml:"auto-route" json:"auto-route")"),
    VEYRA_FIELD(AutoDetectInterface, R"(yaml:"auto-detect-interface")"),
    VEYRA_FIELD(MTU, R"(yaml:"mtu" json:"mtu,omitempty")"),
    VEYRA_FIELD(GSO, R"(yaml:"gso" json:"gso,omitempty")"),
    VEYRA_FIELD(GSOMaxSize, R"(yaml:"gso-max-size" json:"gso-max-size,omitempty")"),
    VEYRA_FIELD(Inet6Address, R"(yaml:"inet6-address" json:"inet6-address,omitempty")"),
    VEYRA_FIELD(IPRoute2TableIndex,
                R"(yaml:"iproute2-table-index" json:"iproute2-table-index,omitempty")"),
    VEYRA_FIELD(IPRoute2RuleIndex,
                R"(yaml:"iproute2-rule-index" json:"iproute2-rule-index,omitempty")"),
    VEYRA_FIELD(AutoRedirect, R"(yaml:"auto-redirect" json:"auto-redirect,omitempty")"),
    VEYRA_FIELD(AutoRedirectInputMark,
                R"(yaml:"auto-redirect-input-mark" json:"auto-redirect-input-mark,omitempty")"),
    VEYRA_FIELD(AutoRedirectOutputMark,
                R"(yaml:"auto-redirect-output-mark" json:"auto-redirect-output-mark,omitempty")"),
    VEYRA_FIELD(StrictRoute, R"(yaml:"strict-route" json:"strict-route,omitempty")"),
    VEYRA_FIELD(RouteAddress, R"(yaml:"route-address" json:"route-address,omitempty")"),
    VEYRA_FIELD(RouteAddressSet, R"(yaml:"route-address-set" json:"route-address-set,omitempty")"),
    VEYRA_FIELD(RouteExcludeAddress,
                R"(yaml:"route-exclude-address" json:"route-exclude-address,omitempty")"),
    VEYRA_FIELD(RouteExcludeAddressSet,
                R"(yaml:"route-exclude-address-set" json:"route-exclude-address-set,omitempty")"),
    VEYRA_FIELD(IncludeInterface, R"(yaml:"include-interface" json:"include-interface,omitempty")"),
    VEYRA_FIELD(ExcludeInterface, R"(yaml:"exclude-interface" json:"exclude-interface,omitempty")"),
    VEYRA_FIELD(IncludeUID, R"(yaml:"include-uid" json:"include-uid,omitempty")"),
    VEYRA_FIELD(IncludeUIDRange, R"(yaml:"include-uid-range" json:"include-uid-range,omitempty")"),
    VEYRA_FIELD(ExcludeUID, R"(yaml:"exclude-uid" json:"exclude-uid,omitempty")"),
    VEYRA_FIELD(ExcludeUIDRange, R"(yaml:"exclude-uid-range" json:"exclude-uid-range,omitempty")"),
    VEYRA_FIELD(IncludeAndroidUser,
                R"(yaml:"include-android-user" json:"include-android-user,omitempty")"),
    VEYRA_FIELD(IncludePackage, R"(yaml:"include-package" json:"include-package,omitempty")"),
    VEYRA_FIELD(ExcludePackage, R"(yaml:"exclude-package" json:"exclude-package,omitempty")"),
    VEYRA_FIELD(EndpointIndependentNat,
                R"(yaml:"endpoint-independent-nat" json:"endpoint-independent-nat,omitempty")"),
    VEYRA_FIELD(UDPTimeout, R"(yaml:"udp-timeout" json:"udp-timeout,omitempty")"),
    VEYRA_FIELD(FileDescriptor, R"(yaml:"file-descriptor" json:"file-descriptor")"),
    VEYRA_FIELD(Inet4RouteAddress,
                R"(yaml:"inet4-route-address" json:"inet4-route-address,omitempty")"),
    VEYRA_FIELD(Inet6RouteAddress,
                R"(yaml:"inet6-route-address" json:"inet6-route-address,omitempty")"),
    VEYRA_FIELD(
        Inet4RouteExcludeAddress,
        R"(yaml:"inet4-route-exclude-address" json:"inet4-route-exclude-address,omitempty")"),
    VEYRA_FIELD(
        Inet6RouteExcludeAddress,
        R"(yaml:"inet6-route-exclude-address" json:"inet6-route-exclude-address,omitempty")"))

struct RawTuicServer {
  bool operator==(const RawTuicServer&) const = default;
  // False in both starting records. The defaults still fill the two times, the ALPN and the packet
  // size, so a profile that enables the server can leave those out.
  bool Enable = false;
  std::string Listen;
  // Tokens belong to version 4 of the TUIC protocol, while version 5 identifies a client by UUID
  // and password, as in Users below.
  std::vector<std::string> Token;
  // The map holds one password per UUID and keeps the users sorted by UUID, not in the order
  // written.
  std::map<std::string, std::string> Users;  // UUID to password
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 0;            // milliseconds
  int AuthenticationTimeout = 0;  // milliseconds
  // The defaults hold "h3", the identifier of HTTP/3. An empty record holds none.
  std::vector<std::string> ALPN;
  // 1500 in the defaults and 0 in an empty record; at 0 the key is left out of the JSON form.
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;
};
// The keys without "omitempty" are present in the JSON even when empty; the tuning values, the
// users and the ALPN appear only when set. Dropping an empty one is harmless, since reading it
// back starts from the same empty value.
VEYRA_RECORD(
    RawTuicServer, VEYRA_FIELD(Enable, R"(yaml:"enable" json:"enable")"),
    VEYRA_FIELD(Listen, R"(yaml:"listen" json:"listen")"),
    VEYRA_FIELD(Token, R"(yaml:"token" json:"token")"),
    VEYRA_FIELD(Users, R"(yaml:"users" json:"users,omitempty")"),
    VEYRA_FIELD(Certificate, R"(yaml:"certificate" json:"certificate")"),
    VEYRA_FIELD(PrivateKey, R"(yaml:"private-key" json:"private-key")"),
    VEYRA_FIELD(CongestionController,
                R"(yaml:"congestion-controller" json:"congestion-controller,omitempty")"),
    VEYRA_FIELD(MaxIdleTime, R"(yaml:"max-idle-time" json:"max-idle-time,omitempty")"),
    VEYRA_FIELD(AuthenticationTimeout,
                R"(yaml:"authentication-timeout" json:"authentication-timeout,omitempty")"),
    VEYRA_FIELD(ALPN, R"(yaml:"alpn" json:"alpn,omitempty")"),
    VEYRA_FIELD(MaxUdpRelayPacketSize,
                R"(yaml:"max-udp-relay-packet-size" json:"max-udp-relay-packet-size,omitempty")"),
    VEYRA_FIELD(CWND, R"(yaml:"cwnd" json:"cwnd,omitempty")"))

struct RawIPTables {
  bool operator==(const RawIPTables&) const = default;
  // False in the defaults as well, so the interface "lo" and the DNS redirection set there stay
  // idle until a profile enables the section.
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  // False in an empty record but true in the defaults, so JSON from the app has to state it to
  // keep the redirection.
  bool DnsRedirect = false;
};
// Keys are equal in both formats and none is dropped when empty.
VEYRA_RECORD(RawIPTables, VEYRA_FIELD(Enable, R"(yaml:"enable" json:"enable")"),
             VEYRA_FIELD(InboundInterface, R"(yaml:"inbound-interface" json:"inbound-interface")"),
             VEYRA_FIELD(Bypass, R"(yaml:"bypass" json:"bypass")"),
             VEYRA_FIELD(DnsRedirect, R"(yaml:"dns-redirect" json:"dns-redirect")"))

// YAML keys only: JSON matches the field names in any case.
struct RawExperimental {
  bool operator==(const RawExperimental&) const = default;
  std::vector<std::string> Fingerprints;
  bool QUICDisableGSO = false;  // segmentation offload of the QUIC layer
  // The defaults set this to true, so with a YAML profile that does not mention it ECN is off,
  // while an empty record leaves ECN on.
  bool QUICDisableECN = false;  // explicit congestion notification of the QUIC layer
  bool IP4PEnable = false;
};
// The YAML key of IP4PEnable is "dialer-ip4p-convert", while JSON knows it as "IP4PEnable".
// Renaming a member here therefore changes the JSON format, which it does not do for records with
// JSON tags.
VEYRA_RECORD(RawExperimental, VEYRA_FIELD(Fingerprints, R"(yaml:"fingerprints")"),
             VEYRA_FIELD(QUICDisableGSO, R"(yaml:"quic-disable-gso")"),
             VEYRA_FIELD(QUICDisableECN, R"(yaml:"quic-disable-ecn")"),
             VEYRA_FIELD(IP4PEnable, R"(yaml:"dialer-ip4p-convert")"))

struct RawProfile {
  bool operator==(const RawProfile&) const = default;
  // True in the defaults, false in an empty record. StoreFakeIP below is false in both.
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};
VEYRA_RECORD(RawProfile,
             VEYRA_FIELD(StoreSelected, R"(yaml:"store-selected" json:"store-selected")"),
             VEYRA_FIELD(StoreFakeIP, R"(yaml:"store-fake-ip" json:"store-fake-ip")"))

struct RawGeoXUrl {
  bool operator==(const RawGeoXUrl&) const = default;
  // The defaults build all four addresses from one common release address plus a file name. An
  // empty record has four empty texts, so JSON from the app has to carry them.
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};
// The field names differ in case from the keys, which are all lower case in both formats.
VEYRA_RECORD(RawGeoXUrl, VEYRA_FIELD(GeoIp, R"(yaml:"geoip" json:"geoip")"),
             VEYRA_FIELD(Mmdb, R"(yaml:"mmdb" json:"mmdb")"),
             VEYRA_FIELD(ASN, R"(yaml:"asn" json:"asn")"),
             VEYRA_FIELD(GeoSite, R"(yaml:"geosite" json:"geosite")"))

struct RawSniffingConfig {
  bool operator==(const RawSniffingConfig&) const = default;
  // Texts, so that an entry can be more than a single number. A YAML profile may still write 443
  // without quotes, because its decoder turns numbers into texts; the app's JSON has to send
  // "443".
  std::vector<std::string> Ports;
  // The optional keeps "not written" apart from "false". With the section's setting at true, an
  // entry that writes false stays false, while an entry that writes nothing follows the section. A
  // plain bool would make the two look alike.
  std::optional<bool> OverrideDest;  // absent: the section's "override-destination"
};
VEYRA_RECORD(RawSniffingConfig, VEYRA_FIELD(Ports, R"(yaml:"ports" json:"ports")"),
             VEYRA_FIELD(OverrideDest,
                         R"(yaml:"override-destination" json:"override-destination")"))

struct RawSniffer {
  bool operator==(const RawSniffer&) const = default;
  bool Enable = false;
  // The setting for the whole section, which entries in Sniff can override one by one. True in the
  // defaults and false in an empty record.
  bool OverrideDest = false;
  // A plain list of names, which has no room for settings of its own; the map Sniff at the end
  // holds ports and an override for each name. Both are kept as read, and neither is copied into
  // the other here.
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  // Known as "port-whitelist" in the profile, unlike the Ports of a single entry, whose key is
  // "ports".
  std::vector<std::string> Ports;
  // This and ParsePureIp are on in the defaults and off in an empty record, though sniffing itself
  // has to be enabled in either case.
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
  // Sorted by name, so the order in which a profile lists the entries is lost.
  std::map<std::string, RawSniffingConfig> Sniff;
};
// "override-destination" occurs both here and inside each "sniff" entry; the nesting alone tells
// them apart, and only the inner one can be absent.
VEYRA_RECORD(RawSniffer, VEYRA_FIELD(Enable, R"(yaml:"enable" json:"enable")"),
             VEYRA_FIELD(OverrideDest,
                         R"(yaml:"override-destination" json:"override-destination")"),
             VEYRA_FIELD(Sniffing, R"(yaml:"sniffing" json:"sniffing")"),
             VEYRA_FIELD(ForceDomain, R"(yaml:"force-domain" json:"force-domain")"),
             VEYRA_FIELD(SkipSrcAddress, R"(yaml:"skip-src-address" json:"skip-src-address")"),
             VEYRA_FIELD(SkipDstAddress, R"(yaml:"skip-dst-address" json:"skip-dst-address")"),
             VEYRA_FIELD(SkipDomain, R"(yaml:"skip-domain" json:"skip-domain")"),
             VEYRA_FIELD(Ports, R"(yaml:"port-whitelist" json:"port-whitelist")"),
             VEYRA_FIELD(ForceDnsMapping, R"(yaml:"force-dns-mapping" json:"force-dns-mapping")"),
             VEYRA_FIELD(ParsePureIp, R"(yaml:"parse-pure-ip" json:"parse-pure-ip")"),
             VEYRA_FIELD(Sniff, R"(yaml:"sniff" json:"sniff")"))

struct RawTLS {
  bool operator==(const RawTLS&) const = default;
  // Kept as text with no check that it matches the private key below or that it can be loaded.
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> CustomTrustCert;
};
// The key texts are part of the profile format, and changing one would leave existing profiles
// with a key that no longer fills its field.
VEYRA_RECORD(RawTLS, VEYRA_FIELD(Certificate, R"(yaml:"certificate" json:"certificate")"),
             VEYRA_FIELD(PrivateKey, R"(yaml:"private-key" json:"private-key")"),
             VEYRA_FIELD(CustomTrustCert, R"(yaml:"custom-certifactes" json:"custom-certifactes")"))

// Carried for the app; nothing in the engine reads it.
struct RawVorneForAndroid {
  // Takes part in the comparison like the other sections, so two profiles that differ only in
  // these values compare unequal.
  bool operator==(const RawVorneForAndroid&) const = default;
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
};
// Both keys are also written back, so the app gets its own values returned unchanged.
VEYRA_RECORD(RawVorneForAndroid,
             VEYRA_FIELD(AppendSystemDNS, R"(yaml:"append-system-dns" json:"append-system-dns")"),
             VEYRA_FIELD(UiSubtitlePattern,
                         R"(yaml:"ui-subtitle-pattern" json:"ui-subtitle-pattern")"))

struct RawConfig {
  bool operator==(const RawConfig&) const = default;
  // The ports are 0 unless the profile sets them, in the defaults too. Nothing at this level
  // checks their range or that two of them differ.
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;  // "user:password"
  // Typed prefixes like the two lists after it, so a text that is no prefix fails the read instead
  // of surfacing later.
  std::vector<netip::Prefix> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  // Global here, Rule in the defaults. The app's JSON must therefore name the mode, or the record
  // ends up Global.
  TunnelMode Mode = TunnelMode::Global;
  bool UnifiedDelay = false;
  // Debug in an empty record and Info in the defaults.
  log::LogLevel LogLevel = log::LogLevel::Debug;
  bool IPv6 = false;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int RoutingMark = 0;
  // Decoded into typed records at once, while Listeners below stay raw option maps for a later
  // parser.
  std::vector<listener::config::Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;  // hours
  // The defaults copy the process-wide GeodataMode() into this, so a profile without the key keeps
  // the mode that was last applied.
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  // The member has the same name as its type and hides it inside the struct, so the type has to be
  // written with its namespace.
  config::FindProcessMode FindProcessMode = config::FindProcessMode::Always;
  std::string GlobalClientFingerprint;
  // The defaults fill in a fixed prefix followed by kVersion, so the text changes with the
  // engine's version.
  std::string GlobalUA;
  bool ETagSupport = false;
  // Zero when the profile does not give a time; the defaults leave it and the interval below at
  // zero too.
  int KeepAliveIdle = 0;      // seconds
  int KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;

  // Keyed by name, so two providers cannot share one, and walking the map goes by name, not in the
  // order written.
  std::map<std::string, OptionMap> ProxyProvider;
  std::map<std::string, OptionMap> RuleProvider;
  // A vector because the order written matters: it becomes the order of the candidates in the
  // provider "default". Names may repeat here; parseProxies refuses duplicates.
  std::vector<OptionMap> Proxy;
  // Kept in the order written, which need not put a group after the groups it lists;
  // proxyGroupsDagSort brings such a list into building order.
  std::vector<OptionMap> ProxyGroup;
  // The one list whose key differs between the formats: "rules" in YAML and "rule" in JSON.
  std::vector<std::string> Rule;
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<OptionMap> Listeners;
  std::map<std::string, nlohmann::ordered_json> Hosts;  // a text or a list of texts
  // The sections are held by value, so a section missing from the text is still there with its
  // starting values and needs no null check.
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawVorneForAndroid VorneForAndroid;
};
// Lists the members in the order in which the JSON is written, so moving an entry changes the
// output but not what can be read. The nested sections are decoded through their own records
// above, which therefore have to come first.
VEYRA_RECORD(
    RawConfig, VEYRA_FIELD(Port, R"(yaml:"port" json:"port")"),
    VEYRA_FIELD(SocksPort, R"(yaml:"socks-port" json:"socks-port")"),
    VEYRA_FIELD(RedirPort, R"(yaml:"redir-port" json:"redir-port")"),
    VEYRA_FIELD(TProxyPort, R"(yaml:"tproxy-port" json:"tproxy-port")"),
    VEYRA_FIELD(MixedPort, R"(yaml:"mixed-port" json:"mixed-port")"),
    VEYRA_FIELD(ShadowSocksConfig, R"(yaml:"ss-config" json:"ss-config")"),
    VEYRA_FIELD(VmessConfig, R"(yaml:"vmess-config" json:"vmess-config")"),
    VEYRA_FIELD(InboundTfo, R"(yaml:"inbound-tfo" json:"inbound-tfo")"),
    VEYRA_FIELD(InboundMPTCP, R"(yaml:"inbound-mptcp" json:"inbound-mptcp")"),
    VEYRA_FIELD(Authentication, R"(yaml:"authentication" json:"authentication")"),
    VEYRA_FIELD(SkipAuthPrefixes, R"(yaml:"skip-auth-prefixes" json:"skip-auth-prefixes")"),
    VEYRA_FIELD(LanAllowedIPs, R"(yaml:"lan-allowed-ips" json:"lan-allowed-ips")"),
    VEYRA_FIELD(LanDisAllowedIPs, R"(yaml:"lan-disallowed-ips" json:"lan-disallowed-ips")"),
    VEYRA_FIELD(AllowLan, R"(yaml:"allow-lan" json:"allow-lan")"),
    VEYRA_FIELD(BindAddress, R"(yaml:"bind-address" json:"bind-address")"),
    VEYRA_FIELD(Mode, R"(yaml:"mode" json:"mode")"),
    VEYRA_FIELD(UnifiedDelay, R"(yaml:"unified-delay" json:"unified-delay")"),
    VEYRA_FIELD(LogLevel, R"(yaml:"log-level" json:"log-level")"),
    VEYRA_FIELD(IPv6, R"(yaml:"ipv6" json:"ipv6")"),
    VEYRA_FIELD(ExternalController, R"(yaml:"external-controller" json:"external-controller")"),
    VEYRA_FIELD(ExternalControllerPipe,
                R"(yaml:"external-controller-pipe" json:"external-controller-pipe")"),
    VEYRA_FIELD(ExternalControllerUnix,
                R"(yaml:"external-controller-unix" json:"external-controller-unix")"),
    VEYRA_FIELD(ExternalControllerTLS,
                R"(yaml:"external-controller-tls" json:"external-controller-tls")"),
    VEYRA_FIELD(ExternalControllerCors,
                R"(yaml:"external-controller-cors" json:"external-controller-cors")"),
    VEYRA_FIELD(ExternalUI, R"(yaml:"external-ui" json:"external-ui")"),
    VEYRA_FIELD(ExternalUIURL, R"(yaml:"external-ui-url" json:"external-ui-url")"),
    VEYRA_FIELD(ExternalUIName, R"(yaml:"external-ui-name" json:"external-ui-name")"),
    VEYRA_FIELD(ExternalDohServer, R"(yaml:"external-doh-server" json:"external-doh-server")"),
    VEYRA_FIELD(Secret, R"(yaml:"secret" json:"secret")"),
    VEYRA_FIELD(Interface, R"(yaml:"interface-name" json:"interface-name")"),
    VEYRA_FIELD(RoutingMark, R"(yaml:"routing-mark" json:"routing-mark")"),
    VEYRA_FIELD(Tunnels, R"(yaml:"tunnels" json:"tunnels")"),
    VEYRA_FIELD(GeoAutoUpdate, R"(yaml:"geo-auto-update" json:"geo-auto-update")"),
    VEYRA_FIELD(GeoUpdateInterval, R"(yaml:"geo-update-interval" json:"geo-update-interval")"),
    VEYRA_FIELD(GeodataMode, R"(yaml:"geodata-mode" json:"geodata-mode")"),
    VEYRA_FIELD(GeodataLoader, R"(yaml:"geodata-loader" json:"geodata-loader")"),
    VEYRA_FIELD(GeositeMatcher, R"(yaml:"geosite-matcher" json:"geosite-matcher")"),
    VEYRA_FIELD(TCPConcurrent, R"(yaml:"tcp-concurrent" json:"tcp-concurrent")"),
    VEYRA_FIELD(FindProcessMode, R"(yaml:"find-process-mode" json:"find-process-mode")"),
    VEYRA_FIELD(GlobalClientFingerprint,
                R"(yaml:"global-client-fingerprint" json:"global-client-fingerprint")"),
    VEYRA_FIELD(GlobalUA, R"(yaml:"global-ua" json:"global-ua")"),
    VEYRA_FIELD(ETagSupport, R"(yaml:"etag-support" json:"etag-support")"),
    VEYRA_FIELD(KeepAliveIdle, R"(yaml:"keep-alive-idle" json:"keep-alive-idle")"),
    VEYRA_FIELD(KeepAliveInterval, R"(yaml:"keep-alive-interval" json:"keep-alive-interval")"),
    VEYRA_FIELD(DisableKeepAlive, R"(yaml:"disable-keep-alive" json:"disable-keep-alive")"),
    VEYRA_FIELD(ProxyProvider, R"(yaml:"proxy-providers" json:"proxy-providers")"),
    VEYRA_FIELD(RuleProvider, R"(yaml:"rule-providers" json:"rule-providers")"),
    VEYRA_FIELD(Proxy, R"(yaml:"proxies" json:"proxies")"),
    VEYRA_FIELD(ProxyGroup, R"(yaml:"proxy-groups" json:"proxy-groups")"),
    VEYRA_FIELD(Rule, R"(yaml:"rules" json:"rule")"),
    VEYRA_FIELD(SubRules, R"(yaml:"sub-rules" json:"sub-rules")"),
    VEYRA_FIELD(Listeners, R"(yaml:"listeners" json:"listeners")"),
    VEYRA_FIELD(Hosts, R"(yaml:"hosts" json:"hosts")"),
    VEYRA_FIELD(DNS, R"(yaml:"dns" json:"dns")"), VEYRA_FIELD(NTP, R"(yaml:"ntp" json:"ntp")"),
    VEYRA_FIELD(Tun, R"(yaml:"tun" json:"tun")"),
    VEYRA_FIELD(TuicServer, R"(yaml:"tuic-server" json:"tuic-server")"),
    VEYRA_FIELD(IPTables, R"(yaml:"iptables" json:"iptables")"),
    VEYRA_FIELD(Experimental, R"(yaml:"experimental" json:"experimental")"),
    VEYRA_FIELD(Profile, R"(yaml:"profile" json:"profile")"),
    VEYRA_FIELD(GeoXUrl, R"(yaml:"geox-url" json:"geox-url")"),
    VEYRA_FIELD(Sniffer, R"(yaml:"sniffer" json:"sniffer")"),
    VEYRA_FIELD(TLS, R"(yaml:"tls" json:"tls")"),
    VEYRA_FIELD(VorneForAndroid, R"(yaml:"vorne-for-android" json:"vorne-for-android")"))

// The engine's version text, as the default user agent carries it.
inline constexpr std::string_view kVersion = constant::EngineVersion;

// The process-wide geodata mode that the defaults start from (set by the executor on apply).
bool GeodataMode();
// Affects the records that DefaultRawConfig makes from then on; a record that already exists keeps
// its value, and records read from JSON do not consult it.
void SetGeodataMode(bool on);

// A fresh record holding every default.
RawConfig DefaultRawConfig();

// The defaults with the YAML text laid over them; the reader's error, and no record, for a
// text that is not YAML, a value of the wrong shape or an enumerated value outside its set.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);

// The app's JSON form over an empty record (no defaults): "rule" holds the rules, and the
// YAML-only fields match their field names in any case. The tree is consumed.
Result<RawConfig> DecodeRawConfigJSON(nlohmann::ordered_json&& tree);
// Parses the text and hands the tree to DecodeRawConfigJSON, so the rules above apply here too.
// Malformed JSON comes back as an error with the parser's own message, not as an exception.
Result<RawConfig> UnmarshalRawConfigJSON(std::string_view text);

// The JSON form the app reads back: keys as read, in record order, with the omitted keys of
// "tun" and "tuic-server".
Result<nlohmann::ordered_json> MarshalRawConfigJSON(const RawConfig& config);

}  // namespace veyra::config
