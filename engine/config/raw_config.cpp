/*
 * Turns profile text into a RawConfig and a RawConfig into JSON. The YAML path parses the text to
 * a tree, lays it over DefaultRawConfig and then checks the shape of the option maps; the JSON
 * path takes the same steps over an empty record. Each path has one decoder, built once and shared
 * by all calls, and a record is handed out only when every step has succeeded. Writing goes
 * straight from the record to JSON with no shape check.
 */
#include "engine/config/raw_config.h"

#include <atomic>

#include "engine/common/errors/gofmt.h"
#include "engine/common/yaml/yaml.h"

namespace veyra::config {
namespace {

using json = nlohmann::ordered_json;

// Ends in a slash because the file names are appended to it as they are.
constexpr std::string_view kGeoRelease =
    "https://github.com/veyra-core/rules-data/releases/latest/download/";

// Dereferences the parse result unchecked, so it suits literals known to be valid prefixes, not
// text from a profile.
netip::Prefix MustPrefix(std::string_view s) { return *netip::Prefix::Parse(s); }

// Profiles write numbers where texts are wanted ("ports: [80, 443]"), as YAML has always
// allowed; the app's JSON is exact.
const structure::Decoder& YamlDecoder() {
  // Built on the first call and shared afterwards. A key missing from the text must leave the
  // record's value alone, or the defaults filled in before the decode would be lost.
  static const structure::Decoder d({.TagKey = "yaml", .WeakTyping = true, .KeepAbsent = true});
  return d;
}
const structure::Decoder& JsonDecoder() {
  static const structure::Decoder d({.TagKey = "json", .KeepAbsent = true});
  return d;
}

// Signed integers reach the default branch. In JSON text 7 is held as unsigned and gives "uint64",
// while -7 gives "int".
std::string ShapeName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "slice";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
      return "float64";
    case json::value_t::number_unsigned:
      return "uint64";
    default:
      return "int";
  }
}

// A bare text as the third proxy, for example, reads "'proxies[2]' expected a map, got 'string'".
Error NotAMap(std::string_view where, const json& v) {
  return Errorf("'%s' expected a map, got '%s'", where, ShapeName(v));
}

// The option maps stay raw trees until their parsers run; only their shape is checked here.
Error CheckOptionMaps(const RawConfig& c) {
  const std::pair<std::string_view, const std::vector<OptionMap>*> lists[] = {
      {"proxies", &c.Proxy}, {"proxy-groups", &c.ProxyGroup}, {"listeners", &c.Listeners}};
  // A null entry passes in these lists, so their later parsers can meet one. The first misfit ends
  // the check.
  for (const auto& [key, list] : lists)
    for (std::size_t i = 0; i < list->size(); ++i)
      if (const json& v = (*list)[i]; !v.is_null() && !v.is_object())
        return NotAMap(Sprintf("%s[%d]", key, i), v);
  const std::pair<std::string_view, const std::map<std::string, OptionMap>*> maps[] = {
      {"proxy-providers", &c.ProxyProvider}, {"rule-providers", &c.RuleProvider}};
  // Null is refused under a provider name, unlike in the lists above.
  for (const auto& [key, map] : maps)
    for (const auto& [name, v] : *map)
      if (!v.is_object()) return NotAMap(Sprintf("%s[%s]", key, name), v);
  return {};
}

}  // namespace

// Starts from the member initialisers of the structs, and a field not set here keeps its
// initialiser. A default added here reaches YAML profiles only, since the JSON path does not call
// this.
RawConfig DefaultRawConfig() {
  RawConfig c;
  c.LanAllowedIPs = {MustPrefix("0.0.0.0/0"), MustPrefix("::/0")};
  c.BindAddress = "*";
  c.Mode = TunnelMode::Rule;
  c.LogLevel = log::LogLevel::Info;
  c.IPv6 = true;
  c.ExternalControllerCors = {.AllowOrigins = {"*"}, .AllowPrivateNetwork = true};
  c.ExternalUIURL = "https://github.com/veyra-core/dashboard/archive/refs/heads/gh-pages.zip";
  c.GeoUpdateInterval = 24;
  // Read at the time of the call, so records made before and after SetGeodataMode can differ.
  c.GeodataMode = GeodataMode();
  c.GeodataLoader = "memconservative";
  c.FindProcessMode = FindProcessMode::Strict;
  c.GlobalUA = std::string("vorne.nimb/") + std::string(kVersion);
  c.ETagSupport = true;

  // Enable stays false here, as it does for NTP, TUN and TUIC below: the values are ready, but the
  // profile has to turn each feature on.
  RawDNS& dns = c.DNS;
  dns.IPv6Timeout = 100;
  dns.UseHosts = true;
  dns.UseSystemHosts = true;
  dns.NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  dns.FallbackFilter.GeoIP = true;
  dns.FallbackFilter.GeoIPCode = "CN";
  dns.EnhancedMode = constant::DNSMode::Mapping;
  dns.FakeIPRange = "198.18.0.1/16";
  dns.FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  dns.FakeIPFilterMode = constant::FilterMode::FilterBlackList;
  dns.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};

  c.NTP.Server = "pool.ntp.org";
  c.NTP.Port = 123;
  c.NTP.Interval = 30;

  RawTun& tun = c.Tun;
  tun.Stack = constant::TUNStack::TunGvisor;
  tun.DNSHijack = {"0.0.0.0:53"};
  tun.AutoRoute = true;
  tun.AutoDetectInterface = true;
  tun.Inet6Address = {MustPrefix("fdfe:dcba:9876::1/126")};

  RawTuicServer& tuic = c.TuicServer;
  // In milliseconds: 15 seconds idle, and below it 1 second to authenticate.
  tuic.MaxIdleTime = 15000;
  tuic.AuthenticationTimeout = 1000;
  tuic.ALPN = {"h3"};
  tuic.MaxUdpRelayPacketSize = 1500;

  c.IPTables.InboundInterface = "lo";
  c.IPTables.DnsRedirect = true;
  c.Experimental.QUICDisableECN = true;
  c.Profile.StoreSelected = true;

  c.GeoXUrl.GeoIp = std::string(kGeoRelease) + "geoip.dat";
  c.GeoXUrl.Mmdb = std::string(kGeoRelease) + "geoip.nimbdb";
  c.GeoXUrl.ASN = std::string(kGeoRelease) + "GeoLite2-ASN.mmdb";
  c.GeoXUrl.GeoSite = std::string(kGeoRelease) + "geosite.dat";

  c.Sniffer.OverrideDest = true;
  c.Sniffer.ForceDnsMapping = true;
  c.Sniffer.ParsePureIp = true;
  return c;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) {
  auto tree = yaml::Parse(bytes);
  if (!tree) return Unexpected(tree.error());
  RawConfig c = DefaultRawConfig();
  if (auto r = YamlDecoder().Decode(std::move(*tree), c); !r) return Unexpected(r.error());
  // Runs after the decode because it looks at the option maps inside the record, not at the tree.
  if (Error e = CheckOptionMaps(c); !e.IsNil()) return Unexpected(std::move(e));
  return c;
}

Result<RawConfig> DecodeRawConfigJSON(json&& tree) {
  // The member initialisers apply here: with "mode" absent the record says Global, while a YAML
  // text without it says Rule.
  RawConfig c;
  if (auto r = JsonDecoder().Decode(std::move(tree), c); !r) return Unexpected(r.error());
  if (Error e = CheckOptionMaps(c); !e.IsNil()) return Unexpected(std::move(e));
  return c;
}

Result<RawConfig> UnmarshalRawConfigJSON(std::string_view text) {
  json tree;
  // The library reports malformed text by throwing; catching it here gives callers the same kind
  // of failed Result as every other error.
  try {
    tree = json::parse(text);
  } catch (const json::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
  return DecodeRawConfigJSON(std::move(tree));
}

Result<json> MarshalRawConfigJSON(const RawConfig& config) {
  return structure::Encode(config, "json");
}

}  // namespace veyra::config
