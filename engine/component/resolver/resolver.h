// The engine-wide face of DNS: every part that needs an address for a name calls the lookups
// here, never a resolver directly. The installed handles are swapped whole by the engine
// control; readers take one snapshot per lookup.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/dnsmsg/msg.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace veyra::component::resolver {

using constant::Task;
using Addrs = std::vector<netip::Addr>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  virtual Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) = 0;
  // True when the resolver is usable (it has at least one main upstream).
  virtual bool Invalid() const = 0;
  virtual Task<Result<Addrs>> LookupIP(context::Context ctx, std::string host) = 0;
  virtual Task<Result<Addrs>> LookupIPv4(context::Context ctx, std::string host) = 0;
  virtual Task<Result<Addrs>> LookupIPv6(context::Context ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
};

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual void InsertHostByIP(const netip::Addr& ip, const std::string& host) = 0;
  virtual bool IsExistFakeIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};

class LocalServer {
 public:
  virtual ~LocalServer() = default;
  virtual Task<Result<dnsmsg::Msg>> ServeMsg(context::Context ctx, dnsmsg::Msg m) = 0;
};

using ResolverPtr = std::shared_ptr<Resolver>;

// Errors callers test for with Is(), also when wrapped.
const Error& ErrNoAddress();      // "couldn't find ip"
const Error& ErrAddressFamily();  // "ip version error"
const Error& ErrIPv6Off();        // "ipv6 disabled"

// Process-wide handles (none at start, SystemResolver built on first use).
ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr r);
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr r);
ResolverPtr DirectHostResolver();
void SetDirectHostResolver(ResolverPtr r);
// The last resort of every lookup: the system's nameservers.
ResolverPtr SystemResolver();
void SetSystemResolver(ResolverPtr r);
std::shared_ptr<Enhancer> DefaultEnhancer();
void SetDefaultEnhancer(std::shared_ptr<Enhancer> e);
std::shared_ptr<LocalServer> DefaultLocalServer();
void SetDefaultLocalServer(std::shared_ptr<LocalServer> s);
bool IPv6Disabled();  // true at start
void SetIPv6Disabled(bool v);
bool UseSystemHosts();  // false at start
void SetUseSystemHosts(bool v);
bool DisableSystemHosts();  // "DISABLE_SYSTEM_HOSTS", read once

Task<Result<Addrs>> LookupIPv4WithResolver(context::Context ctx, std::string host, ResolverPtr r);
Task<Result<Addrs>> LookupIPv6WithResolver(context::Context ctx, std::string host, ResolverPtr r);
Task<Result<Addrs>> LookupIPWithResolver(context::Context ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPWithResolver(context::Context ctx, std::string host,
                                                ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPv4WithResolver(context::Context ctx, std::string host,
                                                  ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPv6WithResolver(context::Context ctx, std::string host,
                                                  ResolverPtr r);
// The same with DefaultResolver.
Task<Result<netip::Addr>> ResolveIP(context::Context ctx, std::string host);

std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip);
Task<Result<dnsmsg::Msg>> ServeMsg(context::Context ctx, dnsmsg::Msg m);
// Resets the default resolver's connections in a task of its own.
void ResetConnection();

void AddSystemDnsBlacklist(const std::vector<std::string>& list);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& list);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& list);

// Answers one wire-format query through the local server (SERVFAIL when it fails); maxSize 0
// means no truncation.
Task<Result<std::vector<std::uint8_t>>> RelayDnsPacket(context::Context ctx,
                                                       std::vector<std::uint8_t> payload,
                                                       std::size_t maxSize);
// Serves length-prefixed DNS over one stream until it ends; always closes it.
Task<Result<void>> RelayDnsConn(context::Context ctx, constant::StreamPtr conn,
                                std::chrono::nanoseconds readTimeout);

// The answer in wire form to one query in wire form; an error ends the stream.
using DnsStreamAnswer =
    std::function<Task<Result<std::vector<std::uint8_t>>>(std::span<const std::uint8_t> query)>;
// The framing every length-prefixed DNS stream shares: one query at a time, each length and
// body read within `readTimeout` (0: no limit), so an idle or half-sent client is closed. A zero
// length or one over `maxSize` ends the stream quietly. Always closes it.
Task<Result<void>> ServeDnsStream(constant::Stream& conn, std::chrono::nanoseconds readTimeout,
                                  std::size_t maxSize, DnsStreamAnswer answer);

// One picker for the uniform random choices of this package.
std::size_t RandomIndex(std::size_t n);

}  // namespace veyra::component::resolver
