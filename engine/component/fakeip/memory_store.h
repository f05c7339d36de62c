// Mappings in two bounded LRU maps, one per direction.
#pragma once

#include "engine/common/lru/lru.h"
#include "engine/component/fakeip/store.h"

namespace veyra::component::fakeip {

class MemoryStore final : public Store {
 public:
  // `size`: the capacity of each map (0 or less: unbounded).
  explicit MemoryStore(int size);

  // Store
  void CloneTo(Store& other) override;
  void DelByIP(const netip::Addr& ip) override;
  bool Exist(const netip::Addr& ip) override;
  Result<void> FlushFakeIP() override;
  // Found only while the address still names the same host: the two maps evict on their own,
  // so a host entry can outlive its address's entry and the address pass to another host.
  std::optional<netip::Addr> GetByHost(std::string_view host) override;
  std::optional<std::string> GetByIP(const netip::Addr& ip) override;
  void PutByHost(std::string_view host, const netip::Addr& ip) override;
  void PutByIP(const netip::Addr& ip, std::string_view host) override;

 private:
  lru::LruCache<std::string, netip::Addr> cacheIP_;    // host -> address
  lru::LruCache<netip::Addr, std::string> cacheHost_;  // address -> host
};

}  // namespace veyra::component::fakeip
