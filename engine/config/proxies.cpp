/*
 * Builds the proxy and provider tables from the raw configuration. Built-in and listed proxies are
 * registered first, the groups are sorted so that each comes after the groups it lists, and the
 * providers are parsed; the groups are built after that because their parser is given both tables.
 * Finally a reserved provider collects the named proxies and groups, and a GLOBAL selector over it
 * is added if no group has that name.
 */
#include "engine/config/proxies.h"

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/reject.h"
#include "engine/adapter/outboundgroup/option.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/parser.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/health_check.h"
#include "engine/adapter/provider/provider.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/structure/structure.h"

namespace veyra::config {

namespace {

using adapter::outboundgroup::GroupCommonOption;

// The provider name the engine keeps for itself.
constexpr std::string_view kReservedProvider = "default";

// A name in the group graph, where an edge runs from a group to each member it lists. indegree
// counts the listings of this name; outdegree and from are filled in only after a loop has been
// found.
struct GraphNode {
  int indegree = 0;
  const OptionMap* data = nullptr;  // none for a name only listed as a member
  int outdegree = 0;
  std::optional<GroupCommonOption> option;
  std::vector<std::string> from;
};

}  // namespace

// A topological sort that starts from the groups nobody lists. The caller's list is replaced on
// success and left untouched on error.
Result<> proxyGroupsDagSort(std::vector<OptionMap>& groups) {
  const structure::Decoder decoder({.TagKey = "group", .WeakTyping = true});
  std::map<std::string, GraphNode> graph;
  for (const auto& mapping : groups) {
    GroupCommonOption option;
    if (auto r = decoder.Decode(mapping, option); !r)
      return Unexpected(Errorf("ProxyGroup %s: %s", option.Name, r.error().Message()));
    GraphNode& node = graph[option.Name];
    // The test is on data because a node may already exist for a name that an earlier group listed
    // as a member.
    if (node.data) return Unexpected(Errorf("ProxyGroup %s: duplicate group name", option.Name));
    // Points into the caller's list, which must therefore stay unchanged until the sorted copy is
    // complete.
    node.data = &mapping;
    // A new member inserts into the map, which leaves the node reference valid. A member listed
    // twice counts twice here and is counted down twice later, so the sums agree.
    for (const auto& member : option.Proxies) ++graph[member].indegree;
    node.option = std::move(option);
  }

  // Groups leave from the end of the list backwards, each before the groups that list it.
  std::vector<OptionMap> sorted(groups.size());
  std::size_t index = 0;
  std::deque<std::string> queue;
  for (const auto& [name, node] : graph)
    if (node.indegree == 0) queue.push_back(name);
  for (; !queue.empty(); queue.pop_front()) {
    auto it = graph.find(queue.front());
    GraphNode& node = it->second;
    if (node.option) {
      // If A lists B, A leaves first and takes slot 1 of 2, then B takes slot 0, so B is built
      // before A. Plain proxy names have no option and take no slot.
      ++index;
      sorted[groups.size() - index] = *node.data;
      for (const auto& member : node.option->Proxies)
        if (--graph[member].indegree == 0) queue.push_back(member);
    }
    graph.erase(it);
  }
  // An empty graph means every group has left and filled its slot. A group on a loop, even one
  // listing just itself, never reaches zero and stays.
  if (graph.empty()) {
    groups = std::move(sorted);
    return {};
  }

  // A loop: peel away the nodes that lead to no loop; what stays is on or between loops.
  for (auto& [name, node] : graph) {
    if (!node.option) continue;
    // Members of a remaining group remain too, since that group still holds their count above
    // zero. The lookup thus adds no node while the map is being walked.
    for (const auto& member : node.option->Proxies) {
      ++node.outdegree;
      graph[member].from.push_back(name);
    }
  }
  for (const auto& [name, node] : graph)
    if (node.outdegree == 0) queue.push_back(name);
  // If A lists B, and B lists A and C, then C has no way out and is erased, B drops from 2 to 1,
  // and A and B are reported.
  for (; !queue.empty(); queue.pop_front()) {
    auto it = graph.find(queue.front());
    for (const auto& f : it->second.from)
      if (--graph[f].outdegree == 0) queue.push_back(f);
    graph.erase(it);
  }
  std::vector<std::string> loop;
  for (const auto& [name, node] : graph) loop.push_back(name);
  return Unexpected(
      Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %v", loop));
}

Result<ParsedProxies> parseProxies(const RawConfig& cfg) {
  ParsedProxies out;
  auto& proxies = out.Proxies;
  auto& providers = out.Providers;
  std::vector<std::string> globalNames = {"DIRECT", "REJECT"};
  std::vector<std::string> proxyNames;
  std::vector<std::string> providerNames;

  // Registered before anything configured, so a listed proxy that reuses a built-in name is
  // refused as a duplicate.
  for (std::shared_ptr<constant::ProxyAdapter> builtin :
       {std::shared_ptr<constant::ProxyAdapter>(adapter::outbound::NewDirect()),
        std::shared_ptr<constant::ProxyAdapter>(adapter::outbound::NewReject()),
        std::shared_ptr<constant::ProxyAdapter>(adapter::outbound::NewRejectDrop()),
        std::shared_ptr<constant::ProxyAdapter>(adapter::outbound::NewCompatible()),
        std::shared_ptr<constant::ProxyAdapter>(adapter::outbound::NewPass())})
    proxies[builtin->Name()] = adapter::NewProxy(builtin);

  for (std::size_t j = 0; j < cfg.Proxy.size(); ++j) {
    auto proxy = adapter::ParseProxy(cfg.Proxy[j]);
    if (!proxy) return Unexpected(Errorf("proxy %d: %w", j, proxy.error()));
    const std::string name = (*proxy)->Name();
    if (proxies.contains(name)) return Unexpected(Errorf("proxy %s is the duplicate name", name));
    proxies[name] = std::move(*proxy);
    globalNames.push_back(name);
    proxyNames.push_back(name);
  }

  bool hasGlobal = false;
  for (std::size_t l = 0; l < cfg.ProxyGroup.size(); ++l) {
    const OptionMap& group = cfg.ProxyGroup[l];
    auto name = group.is_object() ? group.find("name") : group.end();
    if (!group.is_object() || name == group.end() || !name->is_string())
      return Unexpected(Errorf("proxy group %d: missing name", l));
    // Collected before the sort, so the reserved provider keeps the groups in their written order
    // and not in build order.
    globalNames.push_back(name->get<std::string>());
    hasGlobal = hasGlobal || *name == "GLOBAL";
  }

  // The sort works on a copy because the configuration is read-only here.
  std::vector<OptionMap> groups = cfg.ProxyGroup;
  if (auto r = proxyGroupsDagSort(groups); !r) return Unexpected(r.error());

  for (const auto& [name, mapping] : cfg.ProxyProvider) {
    if (name == kReservedProvider)
      return Unexpected(Errorf("can not defined a provider called `%s`", kReservedProvider));
    auto pd = adapter::provider::ParseProxyProvider(name, mapping);
    if (!pd) return Unexpected(Errorf("parse proxy provider %s error: %w", name, pd.error()));
    providers[name] = std::move(*pd);
    providerNames.push_back(name);
  }

  // The group parser gets both name lists in alphabetical order, whatever order the configuration
  // used.
  std::sort(proxyNames.begin(), proxyNames.end());
  std::sort(providerNames.begin(), providerNames.end());

  for (std::size_t m = 0; m < groups.size(); ++m) {
    auto group = adapter::outboundgroup::ParseProxyGroup(groups[m], proxies, providers, proxyNames,
                                                         providerNames);
    if (!group) return Unexpected(Errorf("proxy group[%d]: %w", m, group.error()));
    const std::string name = (*group)->Name();
    // Repeated group names were already refused by the sort; this catches a group named like a
    // proxy or a built-in.
    if (proxies.contains(name))
      return Unexpected(Errorf("proxy group %s: the duplicate name", name));
    proxies[name] = adapter::NewProxy(std::move(*group));
  }

  std::vector<constant::ProxyPtr> members;
  // Members come in the order DIRECT, REJECT, listed proxies, groups; those of the Pass type are
  // left out.
  for (const auto& name : globalNames) {
    auto it = proxies.find(name);
    if (it != proxies.end() && it->second->Type() != constant::AdapterType::Pass)
      members.push_back(it->second);
  }
  auto hc = std::make_shared<adapter::provider::HealthCheck>(members, "", 5000, 0, true,
                                                             constant::ExpectedStatus());
  auto reserved =
      adapter::provider::NewCompatibleProvider(std::string(kReservedProvider), members, hc);
  if (reserved) providers[std::string(kReservedProvider)] = *reserved;

  // GLOBAL is added after the member list is complete, so this selector is not a member of its own
  // provider. Without the reserved provider it is not made, and the parse still succeeds.
  if (!hasGlobal && reserved) {
    GroupCommonOption option;
    option.Name = "GLOBAL";
    option.Lazy = false;  // every other option empty
    auto global = adapter::outboundgroup::NewSelector(option, {*reserved});
    if (global) proxies["GLOBAL"] = adapter::NewProxy(std::move(*global));
  }
  return out;
}

}  // namespace veyra::config
