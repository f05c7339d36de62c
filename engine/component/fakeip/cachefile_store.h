// Mappings in the cache file's "fakeip" bucket; they outlive the process.
#pragma once

#include "engine/component/fakeip/store.h"
#include "engine/component/profile/cachefile/cache_file.h"

namespace veyra::component::fakeip {

class CachefileStore final : public Store {
 public:
  explicit CachefileStore(profile::cachefile::FakeIpStore cache) : cache_(std::move(cache)) {}

  // Waits until the queued writes are in the file.
  void Flush();

  // Store
  void CloneTo(Store&) override {}  // the file already holds everything
  void DelByIP(const netip::Addr& ip) override { cache_.DelByIP(ip); }
  bool Exist(const netip::Addr& ip) override { return cache_.GetByIP(ip).has_value(); }
  Result<void> FlushFakeIP() override { return cache_.FlushFakeIP(); }
  std::optional<netip::Addr> GetByHost(std::string_view host) override {
    return cache_.GetByHost(host);
  }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override { return cache_.GetByIP(ip); }
  void PutByHost(std::string_view host, const netip::Addr& ip) override {
    cache_.PutByHost(host, ip);
  }
  void PutByIP(const netip::Addr& ip, std::string_view host) override { cache_.PutByIP(ip, host); }

 private:
  profile::cachefile::FakeIpStore cache_;
};

}  // namespace veyra::component::fakeip
