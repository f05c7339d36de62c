/*
 * Answers whether an address is a fake one and which host name stands behind an address. It
 * combines a fake-IP pool with an expiring address-to-name cache, either of which may be null, so
 * each use checks first. The DNS handlers fill the cache through PutMapping, and FindHostByIP
 * reads it back through LookupMapping. On a configuration change, PatchFrom copies the old entries
 * into the new object.
 */
#include "engine/dns/enhancer.h"

namespace veyra::dns {

ResolverEnhancer::ResolverEnhancer(DNSMode mode, std::shared_ptr<component::fakeip::Pool> pool,
                                   std::shared_ptr<Mapping> mapping)
    : mode_(mode), fakePool_(std::move(pool)), mapping_(std::move(mapping)) {}

bool ResolverEnhancer::FakeIPEnabled() const { return mode_ == DNSMode::FakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == DNSMode::FakeIP || mode_ == DNSMode::Mapping;
}

bool ResolverEnhancer::IsExistFakeIP(const netip::Addr& ip) const {
  return FakeIPEnabled() && fakePool_ && fakePool_->Exist(ip);
}

bool ResolverEnhancer::IsFakeIP(const netip::Addr& ip) const {
  // The gateway and broadcast addresses lie inside the range but stand for no host, so they are
  // excluded.
  return FakeIPEnabled() && fakePool_ && fakePool_->IPNet().Contains(ip) &&
         ip != fakePool_->Gateway() && ip != fakePool_->Broadcast();
}

bool ResolverEnhancer::IsFakeBroadcastIP(const netip::Addr& ip) const {
  return FakeIPEnabled() && fakePool_ && ip == fakePool_->Broadcast();
}

std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const netip::Addr& ip) const {
  if (fakePool_)
    if (auto host = fakePool_->LookBack(ip)) return {std::move(*host), true};
  if (mapping_)
    if (auto host = LookupMapping(*mapping_, ip)) return {std::move(*host), true};
  return {"", false};
}

Result<void> ResolverEnhancer::FlushFakeIP() {
  if (fakePool_) return fakePool_->FlushFakeIP();
  return {};
}

void ResolverEnhancer::InsertHostByIP(const netip::Addr& ip, const std::string& host) {
  if (mapping_) PutMapping(*mapping_, ip, host, 3600);
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakePool_) fakePool_->StoreState();
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) {
  if (&old == this) return;
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  // When both enhancers share one pool, its entries are already in place and need no copy.
  if (fakePool_ && old.fakePool_ && fakePool_ != old.fakePool_)
    old.fakePool_->GetStore().CloneTo(fakePool_->GetStore());
}

std::shared_ptr<ResolverEnhancer> NewEnhancer(const Config& cfg) {
  std::shared_ptr<component::fakeip::Pool> pool;
  std::shared_ptr<Mapping> mapping;
  if (cfg.EnhancedMode != DNSMode::Normal) {
    // The cast is unchecked: cfg.Pool must really hold a fakeip::Pool, or be null.
    pool = std::static_pointer_cast<component::fakeip::Pool>(cfg.Pool);
    mapping = std::make_shared<Mapping>(lru::WithSize(kMappingSize));
  }
  return std::make_shared<ResolverEnhancer>(cfg.EnhancedMode, std::move(pool), std::move(mapping));
}

std::optional<std::string> LookupMapping(Mapping& m, const netip::Addr& ip) {
  // An entry expiring in second 100 is still found at 100.9, whose floor is 100, and gone at
  // 101.0.
  auto v = m.GetWithExpire(ip);
  // The cache keeps whole seconds; an entry lives through the second it expires in.
  if (!v || v->second < std::chrono::floor<std::chrono::seconds>(Now())) return std::nullopt;
  return std::move(v->first);
}

void PutMapping(Mapping& m, const netip::Addr& ip, const std::string& host, std::uint32_t ttl) {
  // A TTL of 0 is kept as one second, so a lookup right after the answer can still find the name.
  m.SetWithExpire(ip, host, Now() + std::chrono::seconds(ttl == 0 ? 1 : ttl));
}

}  // namespace veyra::dns
