// The caching resolver over groups of upstreams: per-domain policies, a fallback group behind
// address and domain filters, single-flight merging of identical questions, answers cached
// for their smallest TTL and served stale (TTL 1) while one refresh runs behind the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/dnsmsg/msg.h"
#include "engine/common/singleflight/singleflight.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"
#include "engine/constant/rule.h"

namespace veyra::dns {

using component::resolver::Addrs;
using constant::Task;

// Every group race and single-flight run is bounded by this, whatever the caller's context.
inline constexpr auto DefaultDNSTimeout = std::chrono::seconds(5);

// The wall clock the cache reads; tests replace it. Null restores the system clock.
using NowFunc = std::function<std::chrono::system_clock::time_point()>;
void SetNowFunc(NowFunc f);
std::chrono::system_clock::time_point Now();

enum class DNSMode { Normal, FakeIP, Mapping };

struct NameServer {
  std::string Net;  // "", "tcp", "tcp-tls", "https", "quic", "dhcp", "system", "rcode"
  std::string Addr;
  std::string Interface;
  std::shared_ptr<constant::ProxyAdapter> ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& o) const;
};

struct Policy {
  std::string Domain;
  std::shared_ptr<const constant::DomainMatcher> Matcher;  // when set, Domain is not used
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main, Fallback, Default, ProxyServer, DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 0;  // milliseconds; 0: 100 ms
  DNSMode EnhancedMode = DNSMode::Normal;
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
  std::shared_ptr<void> Pool;   // the fake-IP pool, read by the enhancer
  std::shared_ptr<void> Hosts;  // the hosts table, read by the DNS server
  std::vector<dns::Policy> Policy;
  std::string CacheAlgorithm;  // "" or "lru": LRU; anything else: ARC
};

// One upstream.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // The text shown in logs.
  virtual std::string Address() = 0;
  // Answers one query; the answer keeps the upstream's header.
  virtual Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) = 0;
  // Drops pooled connections.
  virtual void ResetConnection() = 0;
};
using ClientPtr = std::shared_ptr<dnsClient>;

class Resolver;
using ResolverPtr = std::shared_ptr<Resolver>;

// Makes the clients of a list; a server that yields no client is skipped.
std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, ResolverPtr resolver);

// The race of one group: the first success wins and cancels the others; a fixed-rcode client
// answers at once and turns caching off.
struct BatchResult {
  dnsmsg::Msg Msg;
  bool Cache = true;
};
Task<Result<BatchResult>> batchExchange(context::Context ctx, std::vector<ClientPtr> clients,
                                        dnsmsg::Msg m);

std::vector<netip::Addr> msgToIP(const dnsmsg::Msg& m);
bool isIPRequest(const dnsmsg::Question& q);
void setMsgTTL(dnsmsg::Msg& m, std::uint32_t ttl);
void updateMsgTTL(dnsmsg::Msg& m, std::uint32_t remaining);
dnsmsg::Msg handleMsgWithEmptyAnswer(const dnsmsg::Msg& query);

class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  virtual bool GetWithExpire(const std::string& key, dnsmsg::Msg& m,
                             std::chrono::system_clock::time_point& expires) = 0;
  virtual void SetWithExpire(const std::string& key, const dnsmsg::Msg& m,
                             std::chrono::system_clock::time_point expires) = 0;
};

class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  // Empty when the policy does not apply.
  virtual std::vector<ClientPtr> Match(std::string_view domain) const = 0;
};

class Resolver final : public component::resolver::Resolver,
                       public std::enable_shared_from_this<Resolver> {
 public:
  // component::resolver::Resolver
  void ClearCache() override;
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) override;
  bool Invalid() const override;
  Task<Result<Addrs>> LookupIP(context::Context ctx, std::string host) override;
  Task<Result<Addrs>> LookupIPv4(context::Context ctx, std::string host) override;
  Task<Result<Addrs>> LookupIPv6(context::Context ctx, std::string host) override;
  void ResetConnection() override;

  bool IPv6() const { return ipv6_; }
  // The expiry of the cached answer under `key` (a question's text form), if any.
  std::optional<std::chrono::system_clock::time_point> CachedUntil(const std::string& key);
  const std::shared_ptr<void>& Hosts() const { return hosts_; }

  // Package internals, public for the background tasks of resolver.cpp.
  Task<Result<dnsmsg::Msg>> exchangeWithoutCache(context::Context ctx, dnsmsg::Msg m);
  // Runs the exchange body again under `key`; nobody waits for that run.
  void Resubmit(const std::string& key, const dnsmsg::Msg& m,
                std::shared_ptr<std::atomic<int>> failures);

 private:
  friend struct ResolverBuilder;
  friend ResolverPtr newResolverOver(std::vector<ClientPtr> main);
  Resolver() = default;
  Task<Result<Addrs>> lookupIP(context::Context ctx, std::string host, std::uint16_t qtype);
  static Task<Result<dnsmsg::Msg>> exchangeBody(std::shared_ptr<Resolver> self, dnsmsg::Msg m,
                                                std::shared_ptr<std::atomic<int>> failures);
  Task<Result<BatchResult>> ipExchange(context::Context ctx, dnsmsg::Msg m);
  std::vector<ClientPtr> matchPolicy(const dnsmsg::Msg& m) const;
  bool shouldOnlyQueryFallback(const dnsmsg::Msg& m) const;
  void putMsgToCache(const std::string& key, const dnsmsg::Question& q, const dnsmsg::Msg& m);

  bool ipv6_ = false;
  std::chrono::milliseconds ipv6Timeout_{0};
  std::shared_ptr<void> hosts_;
  std::vector<ClientPtr> main_;
  std::vector<ClientPtr> fallback_;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> fallbackDomainFilters_;
  std::vector<std::shared_ptr<const constant::IpMatcher>> fallbackIPFilters_;
  singleflight::Group<dnsmsg::Msg> group_;
  std::unique_ptr<dnsCache> cache_;
  std::vector<std::shared_ptr<const dnsPolicy>> policy_;
  ResolverPtr defaultResolver_;
};

struct Resolvers {
  ResolverPtr Resolver;
  ResolverPtr ProxyResolver;
  ResolverPtr DirectResolver;
};

Resolvers NewResolver(const Config& cfg);
// A resolver of an empty Config whose only main upstreams are `main`.
ResolverPtr newResolverOver(std::vector<ClientPtr> main);

// The engine-wide set as one resolver (the main resolver's lookups; ResetConnection on all).
component::resolver::ResolverPtr AsEngineResolver(const Resolvers& r);

}  // namespace veyra::dns
