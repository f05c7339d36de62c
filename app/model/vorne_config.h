// The app's overrides of the engine configuration, under the engine's own configuration keys;
// sent with every apply and kept inside the app's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/proxy_group.h"
#include "app/model/record.h"

namespace veyra::app::model {

struct Tun {
  bool enable = false;
  std::string device = "Quillan";
  TunStack stack = TunStack::gvisor;
  std::vector<std::string> dnsHijack{"any:53"};
  std::vector<std::string> routeAddress;

  VEYRA_MODEL_RECORD(Tun);
};

struct FallbackFilter {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> geosite{"gfw"};
  std::vector<std::string> ipcidr{"240.0.0.0/4"};
  std::vector<std::string> domain{"+.google.com", "+.facebook.com", "+.youtube.com"};

  VEYRA_MODEL_RECORD(FallbackFilter);
};

inline constexpr const char* kDefaultDohServer = "https://doh.pub/dns-query";

struct Dns {
  bool enable = true;
  std::string listen = "0.0.0.0:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = false;
  std::vector<std::string> defaultNameserver{"223.5.5.5"};
  DnsMode enhancedMode = DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter{"*.lan", "localhost.ptlogin2.qq.com"};
  OrderedMap<std::string> nameserverPolicy{
      {"www.example.com", "114.114.114.114"},
      {"+.internal.example.com", "10.0.0.1"},
      {"geosite:cn", kDefaultDohServer},
  };
  std::vector<std::string> nameserver{kDefaultDohServer, "https://dns.alidns.com/dns-query"};
  std::vector<std::string> fallback{"tls://8.8.4.4", "tls://1.1.1.1"};
  std::vector<std::string> proxyServerNameserver{kDefaultDohServer};
  FallbackFilter fallbackFilter;

  VEYRA_MODEL_RECORD(Dns);
};

// Where the default geo data comes from: the files of the latest release of the project's
// rules-data repository. A setting like any other; stored settings keep their own addresses.
inline constexpr const char* kGeoDataRelease =
    "https://github.com/veyra-core/rules-data/releases/latest/download/";

struct GeoXUrl {
  std::string mmdb = std::string(kGeoDataRelease) + "geoip.nimbdb";
  std::string asn = std::string(kGeoDataRelease) + "GeoLite2-ASN.mmdb";
  std::string geoip = std::string(kGeoDataRelease) + "geoip.dat";
  std::string geosite = std::string(kGeoDataRelease) + "geosite.dat";

  VEYRA_MODEL_RECORD(GeoXUrl);
};

struct VorneConfig {
  std::int64_t mixedPort = 7890;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::info;
  bool ipv6 = false;
  FindProcessMode findProcessMode = FindProcessMode::off;  // unknown texts read as off
  std::int64_t keepAliveInterval = 30;                     // seconds
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;          // lenient section
  Dns dns;          // lenient section
  GeoXUrl geoXUrl;  // lenient section
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  std::vector<ProxyGroup> proxyGroups;
  std::vector<std::string> rule;
  std::optional<std::string> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  OrderedMap<std::string> hosts;

  VEYRA_MODEL_RECORD(VorneConfig);
};

const Tun& defaultTun();
const FallbackFilter& defaultFallbackFilter();
const Dns& defaultDns();
const GeoXUrl& defaultGeoXUrl();
const VorneConfig& defaultVorneConfig();

}  // namespace veyra::app::model
