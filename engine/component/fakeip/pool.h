// Hands out addresses of a prefix to host names for DNS in fake-IP mode and finds the name
// again from the address. Addresses run from network + 4 to the one before the broadcast
// address and are reused in a ring once the range is used up.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/component/fakeip/store.h"
#include "engine/constant/rule.h"
#include "engine/constant/types.h"

namespace veyra::component::fakeip {

class CachefileStore;

struct PoolOptions {
  netip::Prefix Prefix;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Filter;
  constant::FilterMode FilterMode = constant::FilterMode::FilterBlackList;
  int MemorySize = 0;       // capacity of each map of the memory store
  bool Persistent = false;  // keep mappings in the process-wide cache file
};

class Pool {
 public:
  // "ipnet don't have valid ip" when the prefix leaves no address to hand out. A persistent
  // pool whose cache file could not be opened keeps its mappings in memory (one warning).
  static Result<std::unique_ptr<Pool>> New(PoolOptions options);

  // The host's address (host names compare without letter case), handing out the next one
  // when it has none.
  netip::Addr Lookup(std::string_view host);
  // The host name of a fake address. Safe alongside any other call; takes no pool lock.
  std::optional<std::string> LookBack(const netip::Addr& ip);
  bool Exist(const netip::Addr& ip);  // likewise
  // Whether the name must get no fake address: by the filter and its mode, and, for a pool on
  // the cache file, for names that would overwrite another entry of its one key space.
  bool ShouldSkipped(std::string_view domain) const;
  netip::Addr Gateway() const { return gateway_; }
  netip::Addr Broadcast() const { return last_; }
  const netip::Prefix& IPNet() const { return ipnet_; }
  // Drops every mapping and restarts the ring; a failing store changes nothing.
  Result<void> FlushFakeIP();
  // Saves the ring's position in the cache file (pools on the cache file only) and waits for
  // it to be written: called when the engine shuts down.
  void StoreState();
  // The mappings, for copying into the next configuration's pool with CloneTo.
  Store& GetStore() { return *store_; }

 private:
  explicit Pool(const PoolOptions& options);
  netip::Addr Next(std::string_view host);  // with mu_ held
  void RestoreState();
  Result<void> FlushLocked();

  netip::Addr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::mutex mu_;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> host_;
  constant::FilterMode mode_;
  netip::Prefix ipnet_;
  std::unique_ptr<Store> store_;
  CachefileStore* persistent_ = nullptr;  // store_ when it is on the cache file
};

}  // namespace veyra::component::fakeip
