// "load-balance": a strategy picks a member per connection from its record, preferring members
// alive for the group's test address: "consistent-hashing" (by destination), "round-robin" (in
// turn) or "sticky-sessions" (by source and destination, kept for 600 s).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/adapter/outboundgroup/groupbase.h"

namespace veyra::adapter::outboundgroup {

struct GroupCommonOption;

using strategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>& members,
                                          const constant::Metadata& m, bool touch)>;

strategyFn strategyConsistentHashing(std::string url);
strategyFn strategyRoundRobin(std::string url);
// `nowNs` reads the current time in nanoseconds since the Unix epoch; `seconds` the cache's
// clock (Unix seconds). Empty: the system clocks.
strategyFn strategyStickySessions(std::string url, std::function<std::uint64_t()> nowNs = {},
                                  std::function<std::int64_t()> seconds = {});

// The destination key: an IP-literal host as itself, else the host's registrable domain; else
// the destination IP's text; else "".
std::string getKey(const constant::Metadata& m);
// The source IP's text followed by getKey.
std::string getKeyWithSrcAndDst(const constant::Metadata& m);
// The published jump consistent hash over `buckets` buckets.
int jumpHash(std::uint64_t key, int buckets);

class LoadBalance final : public PickingGroup {
 public:
  LoadBalance(GroupBaseSettings s, Filters f, const GroupCommonOption& option, strategyFn fn);

  Result<std::string> MarshalJSON() const override;

 private:
  ProxyPtr pick(const constant::Metadata& m, bool touch) const override;

  strategyFn strategyFn_;
  std::string testUrl_;
  std::string expectedStatus_;
  bool hidden_;
  std::string icon_;
};

// "unsupported strategy: %s" for a strategy text other than the three.
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    std::vector<ProviderPtr> providers,
                                                    std::string_view strategy);

}  // namespace veyra::adapter::outboundgroup
