// What the routing core needs to turn a fake or answered address back into the name that was
// asked for: the fake-IP pool in fake-ip mode and an address-to-name mapping in the fake-ip and
// redir-host modes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "engine/common/lru/lru.h"
#include "engine/component/fakeip/pool.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/resolver.h"

namespace veyra::dns {

// Address to host name, each entry with its own expiry.
using Mapping = lru::LruCache<netip::Addr, std::string>;
inline constexpr int kMappingSize = 4096;

class ResolverEnhancer final : public component::resolver::Enhancer {
 public:
  ResolverEnhancer(DNSMode mode, std::shared_ptr<component::fakeip::Pool> pool,
                   std::shared_ptr<Mapping> mapping);

  // component::resolver::Enhancer
  bool FakeIPEnabled() const override;
  bool MappingEnabled() const override;
  // The pool's reverse lookup first, then the mapping (an entry past its expiry is not found);
  // the mode is not looked at.
  std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const override;
  Result<void> FlushFakeIP() override;
  // Adds the pair to the mapping, for an hour; nothing in normal mode.
  void InsertHostByIP(const netip::Addr& ip, const std::string& host) override;
  bool IsExistFakeIP(const netip::Addr& ip) const override;
  bool IsFakeBroadcastIP(const netip::Addr& ip) const override;
  bool IsFakeIP(const netip::Addr& ip) const override;
  void StoreFakePoolState() override;

  // Takes over the mappings and fake-IP entries of the enhancer this one replaces; called
  // before it is installed.
  void PatchFrom(const ResolverEnhancer& old);

  DNSMode Mode() const { return mode_; }
  const std::shared_ptr<component::fakeip::Pool>& FakePool() const { return fakePool_; }
  const std::shared_ptr<Mapping>& GetMapping() const { return mapping_; }

 private:
  DNSMode mode_;
  std::shared_ptr<component::fakeip::Pool> fakePool_;
  std::shared_ptr<Mapping> mapping_;
};

// The pool is the configuration's (fake-ip mode only); a mapping is made for every mode but
// normal.
std::shared_ptr<ResolverEnhancer> NewEnhancer(const Config& cfg);

// The host the mapping holds for `ip`, unless its entry expired.
std::optional<std::string> LookupMapping(Mapping& m, const netip::Addr& ip);
// Maps `ip` to `host` for `ttl` seconds from now.
void PutMapping(Mapping& m, const netip::Addr& ip, const std::string& host, std::uint32_t ttl);

}  // namespace veyra::dns
