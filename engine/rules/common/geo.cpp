/*
 * Decides whether a host or address belongs to a site list, a country or an autonomous system.
 * Country tests take one of two paths, chosen by GeodataMode at each call: a cached matcher for
 * the rule's own code, or a database lookup that returns a list of codes. GEOIP::Match keeps
 * country answers in the connection's metadata for later rules, while MatchIp works on a bare
 * address and records nothing. The New functions prepare the data first, so that missing data
 * fails the construction instead of a later match.
 */
#include "engine/rules/common/geo.h"

#include <algorithm>

#include "engine/common/errors/gofmt.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/resolver/resolver.h"
#include "engine/log/log.h"

namespace veyra::rules::common {

namespace {

namespace geodata = component::geodata;

// Folds only A to Z, so the result does not depend on the process locale and other bytes pass
// through unchanged.
std::string Lower(std::string_view in) {
  std::string s(in);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Network order: 4 bytes for IPv4, 16 for any other address (a mapped one included).
std::vector<std::string> Countries(const netip::Addr& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    return component::mmdb::LookupCode(b);
  }
  return component::mmdb::LookupCode(ip.As16());
}

std::pair<std::string, std::string> AS(const netip::Addr& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    return component::mmdb::LookupASN(b);
  }
  return component::mmdb::LookupASN(ip.As16());
}

bool Contains(const std::vector<std::string>& list, const std::string& code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

std::pair<bool, std::string> GEOSITE::Match(constant::Metadata& m) const {
  return Hit(MatchDomain(m.RuleHost()));
}

bool GEOSITE::MatchDomain(std::string_view host) const {
  if (host.empty()) return false;
  // The cached lookup may give a null matcher, which counts as no match. GetDomainMatcher uses the
  // loading call instead and can report why it failed.
  auto matcher = geodata::CachedGeoSiteMatcher(country_);
  return matcher && matcher->ApplyDomain(host);
}

Result<geodata::router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  auto m = geodata::LoadGeoSiteMatcher(country_);
  if (!m) return Unexpected(Errorf("load GeoSite data error, %w", m.error()));
  return *m;
}

int GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? (*m)->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  if (auto e = geodata::InitGeoSite(); !e) {
    log::Errorln("can't initial GeoSite: %s", e.error().Message());
    return Unexpected(e.error());
  }
  // The list name is stored as given, whereas NewGEOIP lower-cases its code.
  auto rule = std::make_shared<GEOSITE>(std::string(country), std::string(adapter));
  // Loading now turns a list that cannot be loaded into a construction error, not a rule that
  // silently never matches.
  auto m = rule->GetDomainMatcher();
  if (!m) return Unexpected(m.error());
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", country, adapter,
              (*m)->Count());
  return rule;
}

bool IsLan(const netip::Addr& ip) {
  if (ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() ||
      ip.IsLinkLocalUnicast())
    return true;
  // The enhancer may be absent; then only the address classes above count as LAN.
  auto enhancer = component::resolver::DefaultEnhancer();
  return enhancer && enhancer->IsFakeBroadcastIP(ip);
}

std::pair<bool, std::string> GEOIP::Match(constant::Metadata& m) const {
  const netip::Addr& ip = isSourceIP_ ? m.SrcIP : m.DstIP;
  // An unset address matches no rule, "lan" included, and returns before anything is written to
  // the record.
  if (!ip.IsValid()) return Hit(false);
  if (country_ == "lan") return Hit(IsLan(ip));
  auto& list = isSourceIP_ ? m.SrcGeoIP : m.DstGeoIP;
  // In this mode the list holds just the codes that have matched so far. Finding the code there
  // settles the answer, but its absence proves nothing, so the matcher still has to be asked.
  if (geodata::GeodataMode()) {
    if (list && Contains(*list, country_)) return Hit(true);
    auto matcher = geodata::CachedGeoIPMatcher(country_);
    if (!matcher || !matcher->Match(ip)) return Hit(false);
    // Only a hit is recorded. After "cn" matches, the list is {"cn"}, and the next "cn" rule
    // returns at the list check without adding it twice.
    if (!list) list.emplace();
    list->push_back(country_);
    return Hit(true);
  }
  // One database lookup per connection and direction: the answer stays in the record.
  if (!list) list = Countries(ip);
  return Hit(Contains(*list, country_));
}

// Follows the same order of tests as Match, but looks the address up again on every call because
// there is no record to hold the answer.
bool GEOIP::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLan(ip);
  if (geodata::GeodataMode()) {
    auto matcher = geodata::CachedGeoIPMatcher(country_);
    return matcher && matcher->Match(ip);
  }
  return Contains(Countries(ip), country_);
}

Result<geodata::router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Unexpected("not geodata mode");
  auto m = geodata::LoadGeoIPMatcher(country_);
  if (!m) return Unexpected(Errorf("[GeoIP] %w", m.error()));
  return *m;
}

int GEOIP::GetRecodeSize() const {
  if (!geodata::GeodataMode()) return 0;
  auto m = GetIPMatcher();
  return m ? (*m)->Count() : 0;
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter,
                                        bool isSrc, bool noResolveIP) {
  std::string code = Lower(country);
  auto rule = std::make_shared<GEOIP>(code, std::string(adapter), isSrc, noResolveIP);
  // The pseudo-country needs no data, so it returns before InitGeoIP can fail or fetch anything.
  if (code == "lan") return rule;
  if (auto e = geodata::InitGeoIP(); !e) {
    log::Errorln("can't initial GeoIP: %s", e.error().Message());
    return Unexpected(e.error());
  }
  // Outside geodata mode there is no matcher per code to load, so a code the database never
  // returns is not noticed here; the rule builds and does not match.
  if (geodata::GeodataMode()) {
    auto m = rule->GetIPMatcher();
    if (!m) return Unexpected(m.error());
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", code, adapter, (*m)->Count());
  }
  return rule;
}

bool DnsFallbackFilter::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid() || IsLan(ip)) return false;
  const std::string country = geoip_->Payload();
  // The matcher is asked directly to tell a missing one from a miss. GEOIP::MatchIp returns false
  // for both, and negating that would filter every address when the country cannot be loaded.
  if (geodata::GeodataMode() && country != "lan") {
    // A country that cannot be loaded filters nothing.
    auto m = geodata::CachedGeoIPMatcher(country);
    return m && !m->Match(ip);
  }
  // With "lan" as the country this is true for every address that gets here, since LAN addresses
  // have already returned.
  return !geoip_->MatchIp(ip);
}

std::pair<bool, std::string> ASN::Match(constant::Metadata& m) const {
  const netip::Addr& ip = isSourceIP_ ? m.SrcIP : m.DstIP;
  if (!ip.IsValid()) return Hit(false);
  auto [number, org] = AS(ip);
  (isSourceIP_ ? m.SrcIPASN : m.DstIPASN) = number + " " + org;
  // The numbers are compared as text: "13335" matches, while a payload written "AS13335" would not
  // equal it.
  return Hit(number == asn_);
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSrc,
                                      bool noResolveIP) {
  if (auto e = geodata::InitASN(); !e) {
    log::Errorln("can't initial ASN: %s", e.error().Message());
    return Unexpected(e.error());
  }
  return std::make_shared<ASN>(std::string(asn), std::string(adapter), isSrc, noResolveIP);
}

}  // namespace veyra::rules::common
