// What every proxy group shares: the member list assembled from its providers (filtered,
// excluded, cached per provider version), the group URL test and the counting of dial failures
// that starts an active health check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/common/net/async_mutex.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/common/regex.h"

namespace veyra::adapter::outboundgroup {

using constant::ConnPtr;
using constant::DialOptions;
using constant::MetadataPtr;
using constant::PacketConnPtr;
using constant::ProxyPtr;
using constant::Task;
using ProviderPtr = constant::provider::ProxyProviderPtr;
// A member list: never changed once built, shared by every pick that reads it.
using Members = std::shared_ptr<const std::vector<ProxyPtr>>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The process-wide default delay-test address, used by groups whose "url" is empty and whose
// providers have none. Engine control may replace it before parsing.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// The proxy a member list falls back to when nothing is left: "COMPATIBLE" of the routing
// core's table, or a built-in one while the table has none.
ProxyPtr CompatibleProxy();

struct GroupBaseSettings {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  std::string Interface;
  int RoutingMark = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int TestTimeout = 0;     // milliseconds; 0 reads as 5000
  int MaxFailedTimes = 0;  // 0 reads as 5
  std::vector<ProviderPtr> Providers;
  Clock Now;  // empty: the steady clock
};

// The compiled filters of a group: "filter" split at "`" (an empty part matches everything),
// "exclude-filter" as one pattern, "exclude-type" split at "|".
struct Filters {
  std::vector<rules::common::Regex> filterRegs;
  std::optional<rules::common::Regex> excludeFilterReg;
  std::vector<std::string> excludeTypeArray;
};
// "invalid filter regex: %w" or "invalid exclude-filter regex: %w" for a pattern that does not
// compile.
Result<Filters> CompileFilters(std::string_view filter, std::string_view excludeFilter,
                               std::string_view excludeType);
// The filter split at "`", each part compiled (the include-all selection uses it too).
Result<std::vector<rules::common::Regex>> CompileFilterParts(std::string_view filter);

class GroupBase : public outbound::Base,
                  public constant::Group,
                  public std::enable_shared_from_this<GroupBase> {
 public:
  GroupBase(GroupBaseSettings s, Filters f);

  // Group
  std::vector<ProxyPtr> GetProxies(bool touch) override;
  void Touch() override;
  // Every member's URL test in a task of its own; the delays of those that passed, or the
  // empty map and "get delay: all proxies timeout" when none did.
  Task<Result<std::map<std::string, std::uint16_t>>> URLTest(
      const context::Context& ctx, const std::string& url,
      const constant::ExpectedStatus& expected) override;

  // The current member list, never empty; cached until a provider's version changes. With
  // touch set every provider is touched first.
  Members GetMembers(bool touch) const;

  // Counts a failed dial of a member of type `t` in a task of its own.
  void onDialFailed(constant::AdapterType t, const Error& err);
  // A successful first write: the window closes unless the active health check runs.
  void onDialSucceeded();
  // The counting step of onDialFailed: reports wait for each other, and for the active health
  // check the one that reaches the limit runs.
  Task<void> countFailure();
  // Every provider's health check at once, unless one run is already going.
  Task<void> healthCheck();

  // Dials `member` with `opts` then the group's own options; counts failures when `count` is
  // set (also the first write of a connection whose handshake waits for it); the group joins
  // the chain of a connection.
  Task<Result<ConnPtr>> dialMember(const ProxyPtr& member, const context::Context& ctx,
                                   const MetadataPtr& m, const DialOptions& opts, bool count);
  Task<Result<PacketConnPtr>> listenMember(const ProxyPtr& member, const context::Context& ctx,
                                           const MetadataPtr& m, const DialOptions& opts);

  // The JSON keys every kind writes: "type", "all"; the kind adds its own.
  nlohmann::ordered_json BaseJSON() const;

  int FailedTimes() const { return failedTimes_.load(); }
  bool FailedTesting() const { return failedTesting_.load(); }
  const std::vector<ProviderPtr>& Providers() const { return providers_; }

 protected:
  std::chrono::milliseconds TestTimeout() const { return testTimeout_; }
  std::chrono::steady_clock::time_point ClockNow() const { return now_(); }

 private:
  struct Slot {
    static constexpr std::uint64_t kNever = std::uint64_t(1) << 32;
    std::atomic<std::uint64_t> version{kNever};
    std::atomic<Members> list;
  };
  // The concatenation and its final form, for the provider lists it was built from.
  struct Built {
    std::vector<Members> keys;
    Members list;
  };
  Members ProviderList(std::size_t i, bool filtered) const;
  Members Finish(const std::vector<Members>& lists) const;

  Filters filters_;
  std::vector<ProviderPtr> providers_;
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::atomic<std::shared_ptr<const Built>> built_;
  net::AsyncMutex failedTestMux_;
  std::atomic<int> failedTimes_{0};
  std::chrono::steady_clock::time_point failedTime_{};
  std::atomic<bool> failedTesting_{false};
  std::chrono::milliseconds testTimeout_;
  int maxFailedTimes_;
  Clock now_;
};

// A group that sends each connection through one member it picks (select, fallback, url-test,
// load-balance). With `countFailures` dial and first-write failures are counted; with
// `udpFromMember` UDP support is the picked member's, else it is assumed.
class PickingGroup : public GroupBase {
 public:
  PickingGroup(GroupBaseSettings s, Filters f, bool disableUDP, bool countFailures,
               bool udpFromMember);

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override;

 protected:
  // The member for `m`; touch marks the use (dials and listens set it, rule matching does not).
  virtual ProxyPtr pick(const constant::Metadata& m, bool touch) const = 0;

 private:
  bool disableUDP_;
  bool countFailures_;
  bool udpFromMember_;
};

// The expected-status text as groups report it: trimmed, "*" when empty.
std::string ExpectedStatusText(const std::string& s);

// The names of `members` in order.
std::vector<std::string> Names(const std::vector<ProxyPtr>& members);

}  // namespace veyra::adapter::outboundgroup
