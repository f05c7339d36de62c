// The routing core: every inbound hands its connections and datagrams to the one Tunnel. The
// configuration tables are immutable snapshots replaced whole on every apply; a connection reads
// one snapshot of each kind and never takes a lock while it waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/common/utils/callback.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"
#include "engine/constant/tunnel.h"
#include "engine/rules/common/base.h"
#include "engine/tunnel/mode.h"
#include "engine/tunnel/retry.h"

namespace veyra::component::sniffer {
class Dispatcher;
}

namespace veyra::tunnel {

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleList = std::vector<rules::common::RulePtr>;
using SubRuleTable = rules::common::SubRuleTable;
using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr>;
using DispatcherPtr = std::shared_ptr<const component::sniffer::Dispatcher>;

// Limits of the TCP road.
inline constexpr auto kDialTimeout = std::chrono::seconds(5);
inline constexpr auto kFirstBytePeekTimeout = std::chrono::milliseconds(200);
inline constexpr auto kMatchLookupTimeout = std::chrono::seconds(5);

// Admission status (suspend at start: nothing is handled before the first apply).
void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();

void SetMode(TunnelMode m);  // rule at start
TunnelMode Mode();
void SetFindProcessMode(std::string mode);  // only "always" looks processes up
std::string FindProcessMode();
// The fake-IP pool's range; an invalid prefix (the start value) contains nothing.
void SetFakeIPRange(netip::Prefix p);
netip::Prefix FakeIPRange();

void UpdateProxies(ProxyTable proxies, ProviderTable providers);
void UpdateRules(RuleList rules, SubRuleTable subRules, RuleProviderTable ruleProviders);
// Installs the dispatcher (or none); sniffing follows the dispatcher's own switch.
void UpdateSniffer(DispatcherPtr dispatcher);
// Changes the sniffing switch only while an enabled dispatcher is installed.
void SetSniffing(bool on);
bool IsSniffing();
// The installed dispatcher (or none).
DispatcherPtr Sniffer();

// The installed tables (never changed once installed).
std::shared_ptr<const ProxyTable> Proxies();
std::shared_ptr<const ProviderTable> Providers();
std::shared_ptr<const RuleList> Rules();
std::shared_ptr<const RuleProviderTable> RuleProviders();
// A fresh map on every call: the proxy table, then each provider's proxies over it by name.
ProxyTable ProxiesWithProviders();

// The owner of a local socket, as the process lookup reports it.
struct ProcessInfo {
  std::string Path;
  std::uint32_t Uid = 0;
};
using ProcessFinder = std::function<Result<ProcessInfo>(
    std::string_view network, const netip::Addr& srcIP, std::uint16_t srcPort)>;
// Installed by the process lookup; without one the "always" mode finds nothing.
void SetProcessFinder(ProcessFinder finder);

// Replaces the wait between dial attempts (tests); empty restores the timer.
void SetRetrySleeper(RetrySleeper sleeper);
// The installed replacement, or empty (a timer).
RetrySleeper CurrentRetrySleeper();

// Whether a connection or datagram of inbound kind `type` is handled under the current status.
bool IsHandle(constant::Type type);

// Completes host and address before matching: an address given as host text, the fake-IP and
// mapping records, the hosts table. Fails for a fake address whose record is gone.
Result<void> PreHandleMetadata(constant::Metadata& m);
bool NeedLookupIP(const constant::Metadata& m);

// The outbound chosen for a connection and the rule that chose it (none for modes and
// fallbacks).
struct Choice {
  constant::ProxyPtr Proxy;
  rules::common::RulePtr Rule;
};
// By special proxy, routing mode, or the rules.
constant::Task<Result<Choice>> ResolveMetadata(constant::Metadata& m);
// Walks one snapshot of the rules; "DIRECT" when none chooses.
constant::Task<Result<Choice>> Match(constant::Metadata& m);

// The informational line of a dial that worked, and the warning of one that failed.
void LogMetadata(const constant::Metadata& m, const constant::Rule* rule,
                 const constant::Connection& c);
void LogMetadataErr(const constant::Metadata& m, const constant::Rule* rule,
                    const constant::ProxyAdapter& proxy, const Error& err);

// The whole road of one inbound stream; always closes it. HandleTCPConn runs it in a task.
constant::Task<void> HandleTCPConnTask(constant::StreamPtr conn, constant::MetadataPtr m);

class Tunnel final : public constant::Tunnel, public constant::provider::Tunnel {
 public:
  Tunnel();
  ~Tunnel() override;

  // constant::Tunnel
  // Closes the stream at once when not admitted; otherwise starts the road on the stream's
  // executor and returns.
  void HandleTCPConn(constant::StreamPtr conn, constant::MetadataPtr m) override;
  // Hands the datagram to the UDP road; never blocks.
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override;
  constant::NatTable& GetNatTable() override;

  // constant::provider::Tunnel
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::shared_ptr<const std::map<std::string, constant::provider::RuleProviderPtr>> RuleProviders()
      const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;

 private:
  std::unique_ptr<constant::NatTable> nat_;
  utils::Callback<constant::provider::RuleProviderPtr> ruleUpdate_;
};

// The one tunnel of the process.
const std::shared_ptr<Tunnel>& DefaultTunnel();

}  // namespace veyra::tunnel
