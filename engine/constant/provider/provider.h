// The vocabulary providers share with the engine: their enums and the interfaces through which
// the tunnel, rule providers, proxy providers, download vehicles and the engine control meet.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/utils/callback.h"
#include "engine/common/utils/hash.h"
#include "engine/common/utils/ranges.h"
#include "engine/constant/adapters.h"
#include "engine/constant/conn.h"
#include "engine/constant/metadata.h"
#include "engine/context/context.h"

namespace veyra::constant::provider {

enum class ProviderType : int { Proxy = 0, Rule = 1 };
// "Proxy", "Rule"; "Unknown" for any other value.
std::string_view ToString(ProviderType t);

enum class VehicleType : int { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
std::string_view ToString(VehicleType t);

enum class RuleBehavior : int { Domain = 0, IPCIDR = 1, Classical = 2 };
std::string_view ToString(RuleBehavior b);
// The behaviour byte of the compact rule-set file: 0, 1, 2, and 255 for any other value.
std::uint8_t Byte(RuleBehavior b);
// Exactly "domain", "ipcidr" or "classical"; else "unsupported behavior type: %s".
Result<RuleBehavior> ParseBehavior(std::string_view s);

enum class RuleFormat : int { YamlRule = 0, TextRule = 1, QrbRule = 2 };
std::string_view ToString(RuleFormat f);
// "" or "yaml", "text", "qrb" (lower case only); else "unsupported format type: %s".
Result<RuleFormat> ParseRuleFormat(std::string_view s);

// Shared by rule and proxy providers.
class Provider {
 public:
  virtual ~Provider() = default;
  // The first load (cached file or download).
  virtual Task<Result<>> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Reloads from the vehicle now.
  virtual Task<Result<>> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  // The number of rules held.
  virtual int Count() const = 0;
  // Whether the held rules match the connection (a rule set has no target of its own).
  virtual bool Match(Metadata& m) const = 0;
  virtual bool ShouldFindProcess() const = 0;
  virtual bool ShouldResolveIP() const = 0;
  // The current matching structure, for callers that know its type (the TUN inbound asks
  // an address-range rule set for its range set).
  virtual std::any Strategy() const = 0;
};

using RuleProviderPtr = std::shared_ptr<RuleProvider>;

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  // Tests every proxy of the provider now.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // The provider's current proxies.
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Sets up the periodic health check: test URL, accepted HTTP statuses, name filter,
  // interval in seconds.
  virtual void RegisterHealthCheckTask(const std::string& url,
                                       const utils::IntRanges<std::uint16_t>& expectedStatus,
                                       const std::string& filter, unsigned interval) = 0;
  // Marks the provider as in use (lazy health checks run only for touched providers).
  virtual void Touch() = 0;
  // Grows with every change of the proxy list.
  virtual std::uint32_t Version() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// Content read by a vehicle and its MD5 hash. No content at all (an answer that the copy is
// still current) is not the same as empty content.
struct VehicleContent {
  std::optional<std::string> Content;
  utils::HashType Hash;
};

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local cache file.
  virtual std::string Path() const = 0;
  // The name of the proxy that downloads go through ("" for direct).
  virtual std::string Proxy() const = 0;
  // Reads the content; `previous` is the hash of the content the caller already holds.
  virtual Task<Result<VehicleContent>> Read(const context::Context& ctx,
                                            const utils::HashType& previous) = 0;
  virtual provider::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Replaces the cached content.
  virtual Result<> Write(std::string_view content) = 0;
};

// The tunnel as providers see it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  // The installed rule providers by name: a shared, never-changed snapshot, so a rule that
  // looks its provider up on every match copies nothing.
  virtual std::shared_ptr<const std::map<std::string, RuleProviderPtr>> RuleProviders() const = 0;
  // Rule providers announce every new content here.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

// The process-wide tunnel view: set by the configuration parser before any rule provider is
// parsed; null until then.
void SetTunnel(std::shared_ptr<Tunnel> t);
std::shared_ptr<Tunnel> GetTunnel();

}  // namespace veyra::constant::provider
