/*
 * Holds the process-wide DNS handles and switches, and the lookups built on them. The Lookup
 * functions try the hosts table first, then address literals or a resolver, falling back to the
 * system resolver when the given one is not usable. The Resolve functions call them and pick one
 * address at random from the result. Handles sit in atomic shared pointers, so a lookup keeps the
 * resolver it loaded alive while another thread replaces it; the blacklist has a mutex instead.
 */
#include "engine/component/resolver/resolver.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/resolver/host.h"
#include "engine/component/resolver/plain.h"

namespace veyra::component::resolver {

namespace {

template <class T>
std::atomic<std::shared_ptr<T>>& Cell() {
  // Allocated once and not freed, so the cell stays valid for code that still runs during static
  // destruction.
  static auto* c = new std::atomic<std::shared_ptr<T>>();
  return *c;
}
// Three resolver cells of one type need their own tags.
struct DefaultTag {};
struct ProxyServerTag {};
struct DirectTag {};
struct SystemTag {};
// Each Tag instantiates its own static cell, although the stored type is the same for all of them.
template <class Tag>
std::atomic<std::shared_ptr<Resolver>>& ResolverCell() {
  static auto* c = new std::atomic<std::shared_ptr<Resolver>>();
  return *c;
}

std::atomic<bool> ipv6Disabled{true};
std::atomic<bool> useSystemHosts{false};

// Guards the set returned by Blacklist(); hold it for every access.
std::mutex blacklistMu;
std::set<std::string>& Blacklist() {
  static auto* s = new std::set<std::string>();
  return *s;
}

// Invalid() returns true for a resolver that can be used, so it must not be negated here. A null
// handle is not usable either.
bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

Result<netip::Addr> PickOne(const Addrs& ips, const std::string& host) {
  // The empty check must come first, because RandomIndex needs at least one element. The error
  // wraps ErrNoAddress, so callers can still test for it while the text names the host.
  if (ips.empty()) return Unexpected(Errorf("%w: %s", ErrNoAddress(), host));
  return ips[RandomIndex(ips.size())];
}

}  // namespace

// The error is a function-local static: built on the first call, with the same object returned
// from then on.
#define VEYRA_SENTINEL(fn, text)                 \
  const Error& fn() {                            \
    static const Error e = Error::New(text);     \
    return e;                                    \
  }
VEYRA_SENTINEL(ErrNoAddress, "couldn't find ip")
VEYRA_SENTINEL(ErrAddressFamily, "ip version error")
VEYRA_SENTINEL(ErrIPv6Off, "ipv6 disabled")
#undef VEYRA_SENTINEL

std::size_t RandomIndex(std::size_t n) {
  // The generator is shared and not thread-safe, hence the lock. n must be at least 1, since n - 1
  // wraps around for 0.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

ResolverPtr DefaultResolver() { return ResolverCell<DefaultTag>().load(); }
void SetDefaultResolver(ResolverPtr r) { ResolverCell<DefaultTag>().store(std::move(r)); }
ResolverPtr ProxyServerHostResolver() { return ResolverCell<ProxyServerTag>().load(); }
void SetProxyServerHostResolver(ResolverPtr r) {
  ResolverCell<ProxyServerTag>().store(std::move(r));
}
ResolverPtr DirectHostResolver() { return ResolverCell<DirectTag>().load(); }
void SetDirectHostResolver(ResolverPtr r) { ResolverCell<DirectTag>().store(std::move(r)); }

// A resolver set beforehand is returned as is. Otherwise the first caller builds the default one,
// while concurrent callers wait in call_once.
ResolverPtr SystemResolver() {
  auto r = ResolverCell<SystemTag>().load();
  if (r) return r;
  static std::once_flag once;
  std::call_once(once, [] {
    ResolverPtr fresh = NewSystemResolver();
    ResolverPtr expected;
    // Stores only if the cell is still empty, so a resolver set in the meantime is not
    // overwritten.
    ResolverCell<SystemTag>().compare_exchange_strong(expected, fresh);
  });
  return ResolverCell<SystemTag>().load();
}
void SetSystemResolver(ResolverPtr r) { ResolverCell<SystemTag>().store(std::move(r)); }

std::shared_ptr<Enhancer> DefaultEnhancer() { return Cell<Enhancer>().load(); }
void SetDefaultEnhancer(std::shared_ptr<Enhancer> e) { Cell<Enhancer>().store(std::move(e)); }
std::shared_ptr<LocalServer> DefaultLocalServer() { return Cell<LocalServer>().load(); }
void SetDefaultLocalServer(std::shared_ptr<LocalServer> s) {
  Cell<LocalServer>().store(std::move(s));
}
bool IPv6Disabled() { return ipv6Disabled.load(); }
void SetIPv6Disabled(bool v) { ipv6Disabled.store(v); }
bool UseSystemHosts() { return useSystemHosts.load(); }
void SetUseSystemHosts(bool v) { useSystemHosts.store(v); }

bool DisableSystemHosts() {
  static const bool v = [] {
    // Evaluated on the first call; later changes to the environment have no effect. Text outside
    // this list, such as "yes", counts as false.
    const char* e = std::getenv("DISABLE_SYSTEM_HOSTS");
    if (!e) return false;
    std::string_view s(e);
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }();
  return v;
}

Task<Result<Addrs>> LookupIPv4WithResolver(context::Context ctx, std::string host,
                                           ResolverPtr r) {
  auto [entry, found] = DefaultHosts()->Search(host, false);
  if (found) {
    Addrs v4;
    for (const auto& ip : entry.IPs)
      if (ip.Is4()) v4.push_back(ip);
    // An entry with no IPv4 address does not end the lookup; it goes on as if the host had no
    // entry.
    if (!v4.empty()) co_return v4;
  }
  auto ip = netip::Addr::Parse(host);
  if (!ip) {
    ResolverPtr use = Usable(r) ? r : SystemResolver();
    co_return co_await use->LookupIPv4(ctx, host);
  }
  // An IPv4-mapped literal is accepted and returned in its mapped form, while "::1" gives
  // ErrAddressFamily.
  if (ip->Is4() || ip->Is4In6()) co_return Addrs{*ip};
  co_return Unexpected(ErrAddressFamily());
}

Task<Result<Addrs>> LookupIPv6WithResolver(context::Context ctx, std::string host,
                                           ResolverPtr r) {
  // Checked before the hosts table, so with IPv6 off even a static entry is not returned.
  if (IPv6Disabled()) co_return Unexpected(ErrIPv6Off());
  auto [entry, found] = DefaultHosts()->Search(host, false);
  if (found) {
    Addrs v6;
    for (const auto& ip : entry.IPs)
      if (!ip.Is4()) v6.push_back(ip);
    if (!v6.empty()) co_return v6;
  }
  auto ip = netip::Addr::Parse(host);
  if (!ip) {
    ResolverPtr use = Usable(r) ? r : SystemResolver();
    co_return co_await use->LookupIPv6(ctx, host);
  }
  if (host.find(':') != std::string::npos) co_return Addrs{*ip};
  co_return Unexpected(ErrAddressFamily());
}

Task<Result<Addrs>> LookupIPWithResolver(context::Context ctx, std::string host, ResolverPtr r) {
  auto [entry, found] = DefaultHosts()->Search(host, false);
  // A hosts entry is returned whole, both families included, whatever the IPv6 switch says.
  if (found) co_return entry.IPs;
  // A usable resolver gets the host as it stands, literals included, so it has to cope with those
  // itself.
  if (Usable(r)) {
    if (IPv6Disabled()) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  // Goes through the IPv4 path for its literal check: with IPv6 off and no usable resolver, "::1"
  // gives ErrAddressFamily.
  if (IPv6Disabled()) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  if (auto ip = netip::Addr::Parse(host)) co_return Addrs{*ip};
  co_return co_await SystemResolver()->LookupIP(ctx, host);
}

Task<Result<netip::Addr>> ResolveIPWithResolver(context::Context ctx, std::string host,
                                                ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, r);
  if (!ips) co_return Unexpected(ips.error());
  if (ips->empty()) co_return Unexpected(Errorf("%w: %s", ErrNoAddress(), host));
  Addrs v4, other;
  // Unmap makes an IPv4-mapped address count as IPv4, but the address stored is the original. IPv6
  // is chosen from only when no IPv4 is present.
  for (const auto& ip : *ips) (ip.Unmap().Is4() ? v4 : other).push_back(ip);
  co_return PickOne(v4.empty() ? other : v4, host);
}

Task<Result<netip::Addr>> ResolveIPv4WithResolver(context::Context ctx, std::string host,
                                                  ResolverPtr r) {
  auto ips = co_await LookupIPv4WithResolver(ctx, host, r);
  if (!ips) co_return Unexpected(ips.error());
  co_return PickOne(*ips, host);
}

Task<Result<netip::Addr>> ResolveIPv6WithResolver(context::Context ctx, std::string host,
                                                  ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(ctx, host, r);
  if (!ips) co_return Unexpected(ips.error());
  co_return PickOne(*ips, host);
}

Task<Result<netip::Addr>> ResolveIP(context::Context ctx, std::string host) {
  co_return co_await ResolveIPWithResolver(ctx, std::move(host), DefaultResolver());
}

std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) {
  if (auto e = DefaultEnhancer()) return e->FindHostByIP(ip);
  return {"", false};
}

Task<Result<dnsmsg::Msg>> ServeMsg(context::Context ctx, dnsmsg::Msg m) {
  if (auto s = DefaultLocalServer()) co_return co_await s->ServeMsg(ctx, std::move(m));
  // With no local server this is an error, which RelayDnsPacket turns into a SERVFAIL reply.
  co_return Unexpected(ErrNoAddress());
}

void ResetConnection() {
  if (auto r = DefaultResolver()) {
    runtime::SpawnStrand(
        [](ResolverPtr r) -> Task<void> {
          r->ResetConnection();
          co_return;
        }(r),
        "resolver reset");
  }
}

void AddSystemDnsBlacklist(const std::vector<std::string>& list) {
  std::lock_guard lock(blacklistMu);
  for (const auto& s : list) Blacklist().insert(s);
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& list) {
  std::lock_guard lock(blacklistMu);
  for (const auto& s : list) Blacklist().erase(s);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& list) {
  std::lock_guard lock(blacklistMu);
  // One listed entry is enough. Matching is by exact text, so an address written in another form
  // does not match.
  for (const auto& s : list)
    if (Blacklist().count(s)) return true;
  return false;
}

}  // namespace veyra::component::resolver
