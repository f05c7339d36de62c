/*
 * Turns the hosts map and the dns section of a raw profile into checked values, stopping at the
 * first error that is not merely logged. Server lists go through parseNameServer, which brings
 * each text to URL form with parsePureDNSServer and fills missing ports with hostWithDefaultPort,
 * so PureIP and the duplicate check see one spelling. parseDNS works in a fixed order: server
 * lists and policies, the default nameserver check, the fake-IP range, then the fallback filters,
 * which need the parsed Fallback list. The table from parseHosts is handed to parseDNS, which
 * keeps it when use-hosts is on.
 */
#include "engine/config/dns.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/common/utils/slice.h"
#include "engine/common/utils/strings.h"
#include "engine/component/iface/iface.h"
#include "engine/component/trie/domain.h"
#include "engine/config/geo.h"
#include "engine/dns/nameserver_parser.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::config {

namespace {

using component::resolver::HostValue;
using json = nlohmann::ordered_json;

// A configuration value as Go's %s prints it: texts bare, lists as "[a b]".
std::string ValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& e : v) items.push_back(ValueText(e));
    return "[" + utils::Join(items, " ") + "]";
  }
  if (v.is_object()) {
    std::vector<std::string> items;
    for (const auto& [k, e] : v.items()) items.push_back(k + ":" + ValueText(e));
    return "map[" + utils::Join(items, " ") + "]";
  }
  if (v.is_null()) return "%!s(<nil>)";
  // Numbers and booleans are left here, and their JSON form has no quotes.
  return v.dump();
}

// The machine's addresses for the hosts value "lan": every interface, without loopback and
// link-local unicast addresses.
Result<json> LanAddresses() {
  auto table = component::iface::Interfaces();
  if (!table) return Unexpected(table.error());
  json ips = json::array();
  for (const auto& [name, itf] : **table)
    for (const auto& p : itf.Addresses) {
      // The zone goes first, so that the text stored in the list is a plain address without an
      // interface suffix.
      netip::Addr a = p.addr().WithZone("");
      if (!a.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
      ips.push_back(a.String());
    }
  // The list may be empty, for example with loopback as the sole interface. parseHosts then fails
  // with "[] is not a valid value".
  return ips;
}

// The authority's host and port as written, the host percent-decoded. (Boost 1.81 decodes
// encoded_host_and_port() to the host's length only, losing the port.)
std::string HostAndPort(const boost::urls::url_view& u) {
  // An IPv6 host keeps its brackets here, so the result can go straight to SplitHostPort: "[::1]"
  // with port 853 gives "[::1]:853".
  std::string out = u.encoded_host().decode();
  if (u.has_port()) out += ":" + std::string(u.port());
  return out;
}

bool IsIP(std::string_view s) { return netip::Addr::Parse(s).has_value(); }

// Whether a default nameserver reaches its server by address, as its Addr shows it.
bool PureIP(const dns::NameServer& ns) {
  if (ns.Net == "system") return true;
  if (auto hp = netip::SplitHostPort(ns.Addr); hp && IsIP(hp->first)) return true;
  auto u = boost::urls::parse_uri_reference(ns.Addr);
  if (!u) return true;  // not a URL: let through
  // "dns.example:853" also gets this far, read as a scheme and a path. Its host is then empty,
  // both tests below fail, and the server is refused as it should be for a name.
  std::string host = HostAndPort(*u);
  if (IsIP(host)) return true;
  auto hp = netip::SplitHostPort(host);
  return hp && IsIP(hp->first);
}

}  // namespace

// Entries are inserted one by one, and each new name is checked against those already in the tree.
// The entry that closes a loop is therefore the one named in the error: with a.com to b.com and
// then b.com to a.com, it is b.com.
Result<HostsPtr> parseHosts(const RawConfig& cfg) {
  auto hosts = std::make_shared<component::resolver::Hosts>();
  auto& tree = hosts->Trie();
  if (auto r = tree.Insert("localhost", HostValue{false, {*netip::Addr::Parse("127.0.0.1")}, ""});
      !r)
    log::Errorln("insert localhost to host error: %s", r.error().Message());

  for (const auto& [domain, raw] : cfg.Hosts) {
    // A copy, because "lan" is replaced by a list. If the interfaces cannot be read, the text
    // "lan" stays in place, NewHostValue refuses it, and the whole parse fails after the log line.
    json value = raw;
    if (value.is_string() && value.get<std::string>() == "lan") {
      if (auto ips = LanAddresses())
        value = std::move(*ips);
      else
        log::Errorln("insert lan to host error: %s", ips.error().Message());
    }
    auto entry = component::resolver::NewHostValue(value);
    if (!entry) return Unexpected(Errorf("%s is not a valid value", ValueText(value)));
    if (entry->IsDomain) {
      // Follow the chain of name-to-name entries the new one leads into. A chain may loop
      // without coming back to `domain` (through wildcard keys): every name is walked once.
      std::set<std::string> seen{entry->Domain};
      // The walk ends at a name with no entry or at one that holds addresses, so a chain leading
      // to either is accepted.
      for (const auto* node = tree.Search(entry->Domain); node && node->Data().IsDomain;) {
        const std::string& next = node->Data().Domain;
        // Two ways to loop. With "*.l.example" mapped to x.l.example, a new d.example to
        // y.l.example starts with y seen, steps to x, then meets x again through the same wildcard
        // and fails without ever reaching d.example.
        if (next == domain || !seen.insert(next).second)
          return Unexpected(Errorf("%s, there is a cycle in domain name mapping", domain));
        node = tree.Search(next);
      }
    }
    (void)tree.Insert(domain, std::move(*entry));  // a refused key is skipped
  }
  tree.Optimize();
  // The pointer handed out is to a const table, so holders share it and do not insert into it.
  return HostsPtr(std::move(hosts));
}

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = netip::Addr::Parse(server)) {
    if (ip->Is4()) return "udp://" + std::string(server);
    return "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort) {
  auto hp = netip::SplitHostPort(host);
  if (!hp) {
    // The decision rests on the wording of the splitter's error, so that text must stay in step
    // with this one. Any other failure is final: "::1" has too many colons and is not retried with
    // a port added.
    if (hp.error().Message().find("missing port in address") == std::string::npos)
      return Unexpected(hp.error());
    hp = netip::SplitHostPort(std::string(host) + ":" + std::string(defPort));
    if (!hp) return Unexpected(hp.error());
  }
  // Joining again puts the brackets back that splitting took off, so "[::1]" with default 853 ends
  // as "[::1]:853".
  return netip::JoinHostPort(hp->first, hp->second);
}

// The first bad server fails the whole list, and the index in the error counts the servers as
// written, before duplicates are dropped. An empty list gives an empty result, so callers that
// need a server check for that themselves.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers,
                                                     bool respectRules, bool preferH3) {
  std::vector<dns::NameServer> out;
  for (std::size_t idx = 0; idx < servers.size(); ++idx) {
    const std::string server = parsePureDNSServer(servers[idx]);
    // The fragment names a proxy, whose name may hold spaces and any character: it is taken as
    // written and never reaches the URL parser.
    std::string_view text = server;
    std::string fragment;
    // Cut at the first "#", so a later "#" stays part of the fragment.
    if (auto hash = text.find('#'); hash != std::string_view::npos) {
      fragment = text.substr(hash + 1);
      text = text.substr(0, hash);
    }
    auto u = boost::urls::parse_uri(text);
    if (!u)
      return Unexpected(Errorf("DNS NameServer[%d] format error: %s", idx, u.error().message()));
    // Boost 1.81 reads "a:b:c" after "//" as host "a", an empty port and the path "b:c"; a
    // path after an authority starts with "/".
    if (std::string_view path = u->encoded_path(); !path.empty() && path.front() != '/')
      return Unexpected(Errorf(
          "DNS NameServer[%d] format error: %s", idx,
          Errorf("invalid port %q after host", ":" + std::string(u->port()) + std::string(path))));
    const std::string scheme = utils::ToLower(u->scheme());
    const std::string host = HostAndPort(*u);

    // Net stays empty for udp, which is how a UDP server is told from the others.
    dns::NameServer ns;
    // Each branch leaves either an address or an error here, and one check after the chain adds
    // the server's index. The system scheme keeps the empty address.
    Result<std::string> addr = std::string();
    bool paramsInFragment = false;
    if (scheme == "udp") {
      addr = hostWithDefaultPort(host, "53");
    } else if (scheme == "tcp") {
      addr = hostWithDefaultPort(host, "53");
      ns.Net = "tcp";
    } else if (scheme == "tls") {
      addr = hostWithDefaultPort(host, "853");
      ns.Net = "tcp-tls";
    } else if (scheme == "https" || scheme == "http") {
      addr = hostWithDefaultPort(host, scheme == "https" ? "443" : "80");
      if (addr) {
        // The query is dropped.
        std::string clear = scheme + "://";
        if (u->has_userinfo()) clear += std::string(u->encoded_userinfo()) + "@";
        clear += *addr;
        clear += std::string(u->encoded_path());
        addr = std::move(clear);
      }
      ns.Net = "https";
      paramsInFragment = true;
    } else if (scheme == "quic") {
      addr = hostWithDefaultPort(host, "853");
      ns.Net = "quic";
    } else if (scheme == "dhcp") {
      // The interface name as written, which the URL parser may not have read as a host.
      auto at = text.find("://");
      addr = std::string(at == std::string_view::npos ? text.substr(scheme.size() + 1)
                                                      : text.substr(at + 3));
      ns.Net = "dhcp";
      if (*addr == "system") {
        ns.Net = "system";
        addr = std::string();
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      static const std::set<std::string, std::less<>> kRCodes = {
          "success", "format_error", "server_failure", "name_error", "not_implemented", "refused"};
      if (kRCodes.contains(host))
        addr = host;
      else
        addr = Unexpected(Errorf("unsupported RCode type: %s", host));
    } else {
      return Unexpected(Errorf("DNS NameServer[%d] unsupport scheme: %s", idx, scheme));
    }
    if (!addr)
      return Unexpected(Errorf("DNS NameServer[%d] format error: %s", idx, addr.error().Message()));
    ns.Addr = std::move(*addr);

    // For https and http, "a=b&Some Proxy" gives the parameter a and the proxy "Some Proxy". Each
    // part is split at its first "=", so "k=v=w" stores "v=w" under k, and of several parts
    // without "=" the last one names the proxy. Other schemes take the whole fragment as the name,
    // "&" and "=" included.
    if (paramsInFragment) {
      if (!fragment.empty())
        for (auto part : utils::Split(fragment, "&")) {
          auto eq = part.find('=');
          if (eq == std::string_view::npos)
            ns.ProxyName = std::string(part);
          else
            ns.Params[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
        }
    } else {
      ns.ProxyName = fragment;
    }
    // Runs after the fragment is read, so a named proxy wins, while a fragment holding just
    // parameters still gets RULES.
    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = preferH3;

    bool seen = false;
    for (const auto& o : out) seen = seen || o.Equal(ns);
    if (!seen) out.push_back(std::move(ns));
  }
  return out;
}

std::vector<std::string> policyDomains(std::string_view key) {
  // The lowered copy serves to recognise the prefixes in any case. The output is cut from the key
  // itself, so codes, names and domains keep their spelling.
  const std::string lower = utils::ToLower(key);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  std::vector<std::string> out;
  auto prefixed = [&](std::string_view prefix) {
    // Called after a prefix ending in ":" was found, so a second part exists. The prefix is
    // written once for the whole list and is put back on each item in lower case, the form
    // parseNameServerPolicy tests for.
    auto parts = utils::Split(key, ":");
    for (auto p : utils::Split(parts[1], ",")) out.push_back(std::string(prefix) + std::string(p));
  };
  if (has(",")) {
    if (has("geosite:")) {
      prefixed("geosite:");
    } else if (has("rule-set:")) {
      prefixed("rule-set:");
    } else {
      for (auto p : utils::Split(key, ",")) out.emplace_back(p);
    }
  } else if (has("geosite:")) {
    // 8 is the length of "geosite:", as 9 is that of "rule-set:" below.
    out.push_back("geosite:" + std::string(key.substr(8)));
  } else if (has("rule-set:")) {
    out.push_back("rule-set:" + std::string(key.substr(9)));
  } else {
    out.emplace_back(key);
  }
  return out;
}

Result<std::vector<dns::Policy>> parseNameServerPolicy(const json& policy,
                                                       const RuleProviderTable& providers,
                                                       bool respectRules, bool preferH3) {
  std::vector<dns::Policy> out;
  // A profile without the map has no policies, which is not an error.
  if (policy.is_null()) return out;
  if (!policy.is_object()) return Unexpected("DNS nameserver-policy must be a map");
  for (const auto& [key, value] : policy.items()) {
    // The servers are parsed once per key, before its domains are looked at, so a bad server is
    // reported ahead of a bad domain.
    auto list = utils::ToStringSlice(value);
    if (!list) return Unexpected(list.error());
    auto servers = parseNameServer(*list, respectRules, preferH3);
    if (!servers) return Unexpected(servers.error());
    for (auto& domain : policyDomains(key)) {
      // Each policy ends up with either a Matcher or a Domain, not both. The server list is copied
      // into it, because one key may yield several policies.
      dns::Policy p;
      p.NameServers = *servers;
      if (domain.size() >= 9 && domain.starts_with("rule-set:")) {
        auto m = parseDomainRuleSet(domain.substr(9), "dns.nameserver-policy", providers);
        if (!m) return Unexpected(m.error());
        p.Matcher = std::move(*m);
      } else if (domain.starts_with("geosite:")) {
        auto m = NewGeoSiteMatcher(std::string_view(domain).substr(8), "dns.nameserver-policy");
        if (!m) return Unexpected(m.error());
        p.Matcher = std::move(*m);
      } else {
        if (!component::trie::ValidAndSplitDomain(domain))
          return Unexpected(Errorf("DNS ResoverRule invalid domain: %s", domain));
        p.Domain = std::move(domain);
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

Result<DNS> parseDNS(const RawConfig& cfg, HostsPtr hosts, const RuleProviderTable& providers) {
  const RawDNS& raw = cfg.DNS;
  // This check depends on "enable"; the later ones, such as the default nameserver check, also run
  // for a section that is turned off.
  if (raw.Enable && raw.NameServer.empty())
    return Unexpected("if DNS configuration is turned on, NameServer cannot be empty");
  if (raw.RespectRules && raw.ProxyServerNameserver.empty())
    return Unexpected(
        "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be "
        "empty");

  DNS d;
  d.Enable = raw.Enable;
  d.Listen = raw.Listen;
  d.PreferH3 = raw.PreferH3;
  d.IPv6 = raw.IPv6;
  d.IPv6Timeout = raw.IPv6Timeout;
  d.UseSystemHosts = raw.UseSystemHosts;
  d.EnhancedMode = raw.EnhancedMode;
  d.DirectFollowPolicy = raw.DirectNameServerFollowPolicy;

  // Moves a parsed list into its field or passes the error on, so each list below needs one test.
  auto assign = [](std::vector<dns::NameServer>& to,
                   Result<std::vector<dns::NameServer>> from) -> Result<> {
    if (!from) return Unexpected(from.error());
    to = std::move(*from);
    return {};
  };
  if (auto r =
          assign(d.NameServer, parseNameServer(raw.NameServer, raw.RespectRules, raw.PreferH3));
      !r)
    return Unexpected(r.error());
  if (auto r = assign(d.Fallback, parseNameServer(raw.Fallback, raw.RespectRules, raw.PreferH3));
      !r)
    return Unexpected(r.error());
  auto policy =
      parseNameServerPolicy(raw.NameServerPolicy, providers, raw.RespectRules, raw.PreferH3);
  if (!policy) return Unexpected(policy.error());
  d.NameServerPolicy = std::move(*policy);
  // respectRules is false for this list and for the direct and default ones below, so their
  // servers get no RULES proxy even when respect-rules is on.
  if (auto r = assign(d.ProxyServerNameserver,
                      parseNameServer(raw.ProxyServerNameserver, false, raw.PreferH3));
      !r)
    return Unexpected(r.error());
  if (auto r =
          assign(d.DirectNameServer, parseNameServer(raw.DirectNameServer, false, raw.PreferH3));
      !r)
    return Unexpected(r.error());

  if (raw.DefaultNameserver.empty())
    return Unexpected("default nameserver should have at least one nameserver");
  if (auto r =
          assign(d.DefaultNameserver, parseNameServer(raw.DefaultNameserver, false, raw.PreferH3));
      !r)
    return Unexpected(r.error());
  for (const auto& ns : d.DefaultNameserver)
    if (!PureIP(ns)) return Unexpected("default nameserver should be pure IP");

  // Recorded for the routing core and the TUN address whatever the mode; an unparsable range
  // is recorded as the invalid prefix.
  auto range = netip::Prefix::Parse(raw.FakeIPRange);
  tunnel::SetFakeIPRange(range.value_or(netip::Prefix()));

  if (raw.EnhancedMode == constant::DNSMode::FakeIP) {
    // A bad range is an error in fake-ip mode alone, and it is raised after the invalid prefix has
    // been recorded.
    if (!range) return Unexpected(Errorf("netip.ParsePrefix(%q): invalid prefix", raw.FakeIPRange));
    DomainSetTrie host;
    for (const auto& fb : d.Fallback)
      if (!IsIP(fb.Addr)) (void)host.Insert(fb.Addr, {});
    // The filter is built before the pool because the pool takes ownership of it.
    auto filter = parseDomain(raw.FakeIPFilter, &host, "dns.fake-ip-filter", providers);
    if (!filter) return Unexpected(filter.error());
    auto pool = component::fakeip::Pool::New({.Prefix = *range,
                                              .Filter = std::move(*filter),
                                              .FilterMode = raw.FakeIPFilterMode,
                                              .MemorySize = 1000,
                                              .Persistent = cfg.Profile.StoreFakeIP});
    if (!pool) return Unexpected(pool.error());
    d.FakeIPRange = std::move(*pool);
  }

  // Without fallback servers the filter settings are not read at all, so even a bad range in them
  // goes unreported.
  if (!d.Fallback.empty()) {
    const RawFallbackFilter& ff = raw.FallbackFilter;
    if (ff.GeoIP) {
      auto m = NewGeoIPMatcher(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true);
      if (!m) return Unexpected(Errorf("load GeoIP dns fallback filter error, %w", m.error()));
      d.FallbackIPFilter.push_back(NewFallbackGeoIPFilter(std::move(*m)));
    }
    if (!ff.IPCIDR.empty()) {
      // All ranges go into one set and so count as one filter, whereas each geosite code below
      // becomes a filter of its own.
      auto set = std::make_shared<component::cidr::IpCidrSet>();
      for (std::size_t i = 0; i < ff.IPCIDR.size(); ++i)
        if (auto r = set->AddIpCidrForString(ff.IPCIDR[i]); !r)
          return Unexpected(Errorf("DNS FallbackIP[%d] format error: %w", i, r.error()));
      if (auto r = set->Merge(); !r) return Unexpected(r.error());
      d.FallbackIPFilter.push_back(std::move(set));
    }
    if (!ff.Domain.empty()) {
      DomainSetTrie tree;
      for (std::size_t i = 0; i < ff.Domain.size(); ++i)
        if (auto r = tree.Insert(ff.Domain[i], {}); !r)
          return Unexpected(Errorf("DNS FallbackDomain[%d] format error: %w", i, r.error()));
      // No filter is added when the tree yields no set.
      if (auto set = tree.NewDomainSet()) d.FallbackDomainFilter.push_back(std::move(set));
    }
    if (!ff.GeoSite.empty()) {
      log::Warnln(
          "replace fallback-filter.geosite with nameserver-policy, it will be removed in "
          "the future");
      for (std::size_t i = 0; i < ff.GeoSite.size(); ++i) {
        auto m = NewGeoSiteMatcher(ff.GeoSite[i], "dns.fallback-filter.geosite");
        if (!m) return Unexpected(Errorf("DNS FallbackGeosite[%d] format error: %w", i, m.error()));
        d.FallbackDomainFilter.push_back(std::move(*m));
      }
    }
  }

  if (raw.UseHosts) d.Hosts = std::move(hosts);
  // The condition is the whole "empty or lru" test. The match is exact, so "LRU" and any unknown
  // text select "arc".
  d.CacheAlgorithm = raw.CacheAlgorithm.empty() || raw.CacheAlgorithm == "lru" ? "lru" : "arc";
  return d;
}

void InstallNameServerParser() {
  // Outbound lists thus get neither the RULES proxy nor the HTTP/3 preference from the dns
  // section.
  dns::SetNameServerParser([](const std::vector<std::string>& servers) {
    return parseNameServer(servers, false, false);
  });
}

}  // namespace veyra::config
