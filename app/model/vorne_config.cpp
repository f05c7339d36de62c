/*
 * Binds the fields of the configuration records to their JSON keys and supplies shared default
 * instances. A row with two names uses the first in the text form and the second as the JSON key;
 * a row with one name uses it for both. Row order is the order in which keys are written, so
 * moving a row changes the output. The sections tun, dns and geox-url have a lenient reader: one
 * bad value inside replaces the whole section with its defaults instead of failing the read.
 */
#include "app/model/vorne_config.h"

#include "app/model/field_table.h"

namespace veyra::app::model {

// clang-format off
VEYRA_MODEL_FIELDS(Tun,
                   F("enable", &Tun::enable),
                   F("device", &Tun::device),
                   F("stack", &Tun::stack),
                   F("dnsHijack", "dns-hijack", &Tun::dnsHijack),
                   F("routeAddress", "route-address", &Tun::routeAddress));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Tun)

// clang-format off
VEYRA_MODEL_FIELDS(FallbackFilter,
                   F("geoip", &FallbackFilter::geoip),
                   F("geoipCode", "geoip-code", &FallbackFilter::geoipCode),
                   F("geosite", &FallbackFilter::geosite),
                   F("ipcidr", &FallbackFilter::ipcidr),
                   F("domain", &FallbackFilter::domain));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(FallbackFilter)

// clang-format off
VEYRA_MODEL_FIELDS(Dns,
                   F("enable", &Dns::enable),
                   F("listen", &Dns::listen),
                   F("preferH3", "prefer-h3", &Dns::preferH3),
                   F("useHosts", "use-hosts", &Dns::useHosts),
                   F("useSystemHosts", "use-system-hosts", &Dns::useSystemHosts),
                   F("respectRules", "respect-rules", &Dns::respectRules),
                   F("ipv6", &Dns::ipv6),
                   F("defaultNameserver", "default-nameserver", &Dns::defaultNameserver),
                   F("enhancedMode", "enhanced-mode", &Dns::enhancedMode),
                   F("fakeIpRange", "fake-ip-range", &Dns::fakeIpRange),
                   F("fakeIpFilter", "fake-ip-filter", &Dns::fakeIpFilter),
                   F("nameserverPolicy", "nameserver-policy", &Dns::nameserverPolicy),
                   F("nameserver", &Dns::nameserver),
                   F("fallback", &Dns::fallback),
                   F("proxyServerNameserver", "proxy-server-nameserver",
                     &Dns::proxyServerNameserver),
                   F("fallbackFilter", "fallback-filter", &Dns::fallbackFilter));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Dns)

// clang-format off
VEYRA_MODEL_FIELDS(GeoXUrl,
                   F("mmdb", &GeoXUrl::mmdb),
                   F("asn", &GeoXUrl::asn),
                   F("geoip", &GeoXUrl::geoip),
                   F("geosite", &GeoXUrl::geosite));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(GeoXUrl)

// clang-format off
VEYRA_MODEL_FIELDS(VorneConfig,
                   F("mixedPort", "mixed-port", &VorneConfig::mixedPort),
                   F("mode", &VorneConfig::mode),
                   F("allowLan", "allow-lan", &VorneConfig::allowLan),
                   F("logLevel", "log-level", &VorneConfig::logLevel),
                   F("ipv6", &VorneConfig::ipv6),
                   F("findProcessMode", "find-process-mode", &VorneConfig::findProcessMode,
                     kFallback),
                   F("keepAliveInterval", "keep-alive-interval", &VorneConfig::keepAliveInterval),
                   F("unifiedDelay", "unified-delay", &VorneConfig::unifiedDelay),
                   F("tcpConcurrent", "tcp-concurrent", &VorneConfig::tcpConcurrent),
                   F("tun", &VorneConfig::tun)
                       .With(readLenientSection<Tun>, WriteRecordJson<Tun>),
                   F("dns", &VorneConfig::dns)
                       .With(readLenientSection<Dns>, WriteRecordJson<Dns>),
                   F("geoXUrl", "geox-url", &VorneConfig::geoXUrl)
                       .With(readLenientSection<GeoXUrl>, WriteRecordJson<GeoXUrl>),
                   F("geodataLoader", "geodata-loader", &VorneConfig::geodataLoader),
                   F("proxyGroups", "proxy-groups", &VorneConfig::proxyGroups),
                   F("rule", &VorneConfig::rule),
                   F("globalUa", "global-ua", &VorneConfig::globalUa),
                   F("externalController", "external-controller",
                     &VorneConfig::externalController),
                   F("hosts", &VorneConfig::hosts));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(VorneConfig)

const Tun& defaultTun() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
  // callers may hold the reference. Its values come from the member initializers in the header; a
  // default is changed there, not here.
  static const Tun kValue;
  return kValue;
}
// The instance is const and shared by all callers. To vary it, copy it and change the copy.
const FallbackFilter& defaultFallbackFilter() {
  static const FallbackFilter kValue;
  return kValue;
}
// Also what a dns section turns into when anything in it cannot be read. Its nested
// fallback-filter has no lenient reader of its own, so {"geoip": 1} in there resets the listen
// address and the other dns fields too.
const Dns& defaultDns() {
  static const Dns kValue;
  return kValue;
}
// The four addresses are joined from kGeoDataRelease when the record is built. A stored section
// that sets just one of them takes the other three from these defaults.
const GeoXUrl& defaultGeoXUrl() {
  static const GeoXUrl kValue;
  return kValue;
}
// The record that reading an empty JSON object yields. Its sections come from the same
// initializers as defaultTun, defaultDns and defaultGeoXUrl, so they equal those but are separate
// objects.
const VorneConfig& defaultVorneConfig() {
  static const VorneConfig kValue;
  return kValue;
}

}  // namespace veyra::app::model
