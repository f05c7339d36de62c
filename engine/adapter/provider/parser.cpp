/*
 * Turns provider content into proxies in two stages. NewProxiesParser compiles the filters once
 * and returns a function holding them; each call of that function reads the content into a list of
 * entries, walks it once per filter, writes the forced values into the entries it picks and builds
 * a proxy from each. Bad expressions therefore fail when the provider is configured, and bad
 * content fails at each load. A load gives the full result or an error, never a partial list.
 */
#include "engine/adapter/provider/parser.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "engine/adapter/parser.h"
#include "engine/common/convert/convert.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/yaml/yaml.h"

namespace veyra::adapter::provider {

namespace {

using Json = nlohmann::ordered_json;
using rules::common::Regex;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps empty pieces and returns at least one: "A`B" gives "A" and "B", and empty text gives one
// empty piece. Parse relies on that, since without a filter it still needs one pass over the
// entries.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Settings compiled once and then only read, shared by all copies of the parser function. The
// texts filter and excludeFilter are kept beside their compiled forms so that Parse can tell
// whether one was configured.
struct Rules {
  std::string filter;
  std::string excludeFilter;
  std::vector<Regex> filters;
  Regex exclude;
  std::vector<std::string> excludeTypes;
  std::string dialerProxy;
  OverrideSchema override;
};

// The entry list of the content: its "proxies" list, else the share links it holds.
Result<Json> Entries(std::string_view content) {
  auto doc = yaml::Parse(content);
  std::optional<Error> yamlErr;
  if (!doc) {
    yamlErr = doc.error();
  } else if (!doc->is_object() && !doc->is_null()) {
    yamlErr = Error::New("yaml: the content is not a map");
  } else if (doc->is_object() && doc->contains("proxies") && !(*doc)["proxies"].is_null() &&
             !(*doc)["proxies"].is_array()) {
    yamlErr = Error::New("yaml: 'proxies' expected a list");
  }
  // Content that is not a usable YAML map is tried as share links, and if that fails too the error
  // carries both causes. A proper map that merely lacks the list never gets here and has its own
  // message.
  if (yamlErr) {
    auto links = convert::ConvertsV2Ray(content);
    if (!links) return Unexpected(Errorf("%w, %w", *yamlErr, links.error()));
    return Json(std::move(*links));
  }
  if (!doc->is_object() || !doc->contains("proxies") || (*doc)["proxies"].is_null()) {
    return Unexpected("file must have a `proxies` field");
  }
  return std::move((*doc)["proxies"]);
}

// Writes the provider's forced values into a taken entry.
std::optional<Error> Apply(const Rules& r, Json& entry) {
  // Written first, so a dialer proxy in the override replaces this one.
  if (!r.dialerProxy.empty()) entry["dialer-proxy"] = r.dialerProxy;
  const OverrideSchema& o = r.override;
  if (o.TFO) entry["tfo"] = *o.TFO;
  if (o.MPTcp) entry["mptcp"] = *o.MPTcp;
  if (o.UDP) entry["udp"] = *o.UDP;
  if (o.UDPOverTCP) entry["udp-over-tcp"] = *o.UDPOverTCP;
  if (o.Up) entry["up"] = *o.Up;
  if (o.Down) entry["down"] = *o.Down;
  if (o.DialerProxy) entry["dialer-proxy"] = *o.DialerProxy;
  if (o.SkipCertVerify) entry["skip-cert-verify"] = *o.SkipCertVerify;
  if (o.Interface) entry["interface-name"] = *o.Interface;
  if (o.RoutingMark) entry["routing-mark"] = *o.RoutingMark;
  if (o.IPVersion) entry["ip-version"] = *o.IPVersion;
  // The name steps build on each other: "x" with prefix "P-" and suffix "-S" is "P-x-S" by the
  // time the rewrite rules see it, and each rule works on the result of the one before.
  if (o.AdditionalPrefix) entry["name"] = *o.AdditionalPrefix + entry["name"].get<std::string>();
  if (o.AdditionalSuffix) entry["name"] = entry["name"].get<std::string>() + *o.AdditionalSuffix;
  for (const auto& rule : o.ProxyName) {
    auto renamed = rule.Pattern.ReplaceAll(entry["name"].get<std::string>(), rule.Target);
    if (!renamed) return Errorf("proxy name replace error: %w", renamed.error());
    entry["name"] = std::move(*renamed);
  }
  return std::nullopt;
}

Result<std::vector<constant::ProxyPtr>> Parse(const Rules& r, std::string_view content) {
  auto entries = Entries(content);
  if (!entries) return Unexpected(entries.error());
  std::vector<constant::ProxyPtr> proxies;
  std::unordered_set<std::string> taken;
  // Filters are the outer loop, so the result is ordered by filter first and by list position
  // second. For "A`B" over B1, A1, AB the result is A1, AB, B1.
  for (const Regex& f : r.filters) {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      Json& entry = (*entries)[i];
      if (!entry.is_object()) continue;
      if (!r.excludeTypes.empty()) {
        auto type = entry.find("type");
        // Once types are excluded, an entry whose type is missing or not text is dropped instead
        // of being reported as an error.
        if (type == entry.end() || !type->is_string()) continue;
        const auto& t = type->get_ref<const std::string&>();
        if (std::any_of(r.excludeTypes.begin(), r.excludeTypes.end(),
                        [&t](const std::string& x) { return EqualFold(x, t); }))
          continue;
      }
      auto nameIt = entry.find("name");
      if (nameIt == entry.end() || !nameIt->is_string()) continue;
      std::string name = nameIt->get<std::string>();
      if (!r.excludeFilter.empty() && r.exclude.Search(name)) continue;
      if (!r.filter.empty() && !f.Search(name)) continue;
      // Compares the original names, so of two entries with the same name the first that passes
      // the checks is kept.
      if (taken.contains(name)) continue;
      // Later filter passes read the entry as it was: a rewritten name must neither be matched
      // again nor be taken a second time.
      Json copy;
      Json* target = &entry;
      // With a single filter no later pass will read the entry, so it is changed in place and the
      // copy is saved.
      if (r.filters.size() > 1) target = &(copy = entry);
      if (auto err = Apply(r, *target)) return Unexpected(std::move(*err));
      auto proxy = ParseProxy(*target);
      // The index is the zero-based position in the whole list, skipped entries included. One
      // entry that cannot be built fails the entire load.
      if (!proxy) return Unexpected(Errorf("proxy %d error: %w", i, proxy.error()));
      taken.insert(std::move(name));
      proxies.push_back(std::move(*proxy));
    }
  }
  // An empty result is an error, so the caller never receives an empty list as success; the
  // message depends on whether a filter could be the cause.
  if (proxies.empty()) {
    if (!r.filter.empty()) return Unexpected("doesn't match any proxy, please check your filter");
    return Unexpected("file doesn't have any proxy");
  }
  return proxies;
}

}  // namespace

Result<ProxiesParser> NewProxiesParser(std::string_view filter, std::string_view excludeFilter,
                                       std::string_view excludeType, std::string dialerProxy,
                                       OverrideSchema override) {
  auto rules = std::make_shared<Rules>();
  rules->filter = std::string(filter);
  rules->excludeFilter = std::string(excludeFilter);
  auto exclude = Regex::CompileCaseSensitive(excludeFilter);
  if (!exclude) return Unexpected(Errorf("invalid excludeFilter regex: %w", exclude.error()));
  rules->exclude = std::move(*exclude);
  // Guarded because splitting empty text would give one empty piece, and a non-empty list makes
  // Parse drop entries without a type.
  if (!excludeType.empty()) rules->excludeTypes = Split(excludeType, '|');
  for (const std::string& piece : Split(filter, '`')) {
    auto re = Regex::CompileCaseSensitive(piece);
    if (!re) return Unexpected(Errorf("invalid filter regex: %w", re.error()));
    rules->filters.push_back(std::move(*re));
  }
  rules->dialerProxy = std::move(dialerProxy);
  rules->override = std::move(override);
  // The function captures a shared pointer, so copying it does not copy the compiled expressions.
  return ProxiesParser([rules](std::string_view content) { return Parse(*rules, content); });
}

}  // namespace veyra::adapter::provider
