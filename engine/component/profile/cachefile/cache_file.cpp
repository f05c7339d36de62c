/*
 * Maps the cache-file and fake-IP operations onto one key-value Store, with a bucket for each kind
 * of data. A CacheFile may hold no store, after a failed open or after Close, so the operations
 * test for it first and then do nothing or answer empty. FakeIpStore reaches the same store
 * through the CacheFile it shares. The process-wide instance is opened on first use, under a
 * mutex.
 */
#include "engine/component/profile/cachefile/cache_file.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "engine/common/errors/gofmt.h"
#include "engine/component/profile/profile.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

namespace veyra::component::profile::cachefile {
namespace {

// A view of the address's own bytes: 4 for IPv4, 16 for IPv6, none for the invalid address.
std::string_view AddrKey(const netip::Addr& ip) {
  // The address must outlive the returned view; the callers here use it within a single store
  // call.
  auto b = ip.Bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Guards gCache, both the pointer and its first opening.
std::mutex gCacheMu;
std::shared_ptr<CacheFile> gCache;

}  // namespace

std::shared_ptr<CacheFile> CacheFile::Open(const std::string& path, const StoreOptions& options) {
  auto store = Store::Open(path, options);
  // Only damage justifies deleting the file. Other failures, such as a timeout on a lock held by
  // another process, leave it in place.
  if (!store && IsDamaged(store.error())) {
    if (::unlink(path.c_str()) != 0) {
      Error removal = Error::New(Sprintf(
          "remove %s: %s", path, Error::FromCode(std::error_code(errno, std::generic_category()))));
      log::Warnln("[CacheFile] remove invalid cache file error: %s", removal);
      // Replaces the damage error, so the warning below reports why the file could not be removed.
      store = Unexpected(removal);
    } else {
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      // The second result is final: if this open fails too, the cache file goes without a store.
      store = Store::Open(path, options);
    }
  }
  if (!store) {
    log::Warnln("[CacheFile] can't open cache file: %s", store.error());
    return std::make_shared<CacheFile>(nullptr);
  }
  return std::make_shared<CacheFile>(std::move(*store));
}

void CacheFile::SetSelected(std::string_view group, std::string_view proxy) {
  // Relaxed order is enough, as the flag only switches recording and no other data is read on the
  // strength of it.
  if (!StoreSelected.load(std::memory_order_relaxed) || !store_) return;
  store_->Put(Bucket::Selected, group, proxy);
}

void CacheFile::SetETagWithHash(std::string_view url, const utils::HashType& hash,
                                std::string_view etag, std::chrono::system_clock::time_point time) {
  if (!store_) return;
  store_->Put(Bucket::ETag, url, EncodeEtagWithHash({hash, std::string(etag), time}));
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  if (!store_) return {};
  auto v = store_->Get(Bucket::ETag, url);
  if (!v) return {};
  return DecodeEtagWithHash(*v);
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view userInfo) {
  if (!store_) return;
  store_->Put(Bucket::SubscriptionInfo, name, userInfo);
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  if (!store_) return {};
  return store_->Get(Bucket::SubscriptionInfo, name).value_or("");
}

void CacheFile::Flush() {
  if (store_) store_->Flush();
}

// Later operations find no store and do nothing, as after a failed open.
void CacheFile::Close() { store_.reset(); }

std::optional<netip::Addr> FakeIpStore::GetByHost(std::string_view host) {
  Store* s = store();
  if (!s) return std::nullopt;
  auto v = s->Get(Bucket::FakeIP, host);
  // The length decides the family. An empty value, which is how the invalid address is stored, is
  // turned away here too.
  if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
  return netip::Addr::FromSlice(
      std::span(reinterpret_cast<const std::uint8_t*>(v->data()), v->size()));
}

void FakeIpStore::PutByHost(std::string_view host, const netip::Addr& ip) {
  Store* s = store();
  if (!s) return;
  // Writes one direction only; a mapping that can be found both ways also needs PutByIP.
  s->Put(Bucket::FakeIP, host, AddrKey(ip));
}

std::optional<std::string> FakeIpStore::GetByIP(const netip::Addr& ip) {
  Store* s = store();
  if (!s) return std::nullopt;
  return s->Get(Bucket::FakeIP, AddrKey(ip));
}

void FakeIpStore::PutByIP(const netip::Addr& ip, std::string_view host) {
  Store* s = store();
  if (!s) return;
  s->Put(Bucket::FakeIP, AddrKey(ip), host);
}

void FakeIpStore::DelByIP(const netip::Addr& ip) {
  Store* s = store();
  if (!s) return;
  s->DeleteWithReferent(Bucket::FakeIP, AddrKey(ip));
}

Result<void> FakeIpStore::FlushFakeIP() {
  Store* s = store();
  // With no store there is nothing to drop, which counts as success.
  if (!s) return {};
  return s->Drop(Bucket::FakeIP);
}

std::shared_ptr<CacheFile> Cache() {
  std::lock_guard lock(gCacheMu);
  // A failed open is kept as well: gCache then holds a cache file without a store, and later calls
  // return it without trying again until SetCache replaces it.
  if (!gCache) gCache = CacheFile::Open(constant::JoinPath(constant::HomeDir(), "cache.db"));
  return gCache;
}

void SetCache(std::shared_ptr<CacheFile> cache) {
  std::lock_guard lock(gCacheMu);
  // Anyone still holding the old pointer keeps that cache file, and its store, alive.
  gCache = std::move(cache);
}

}  // namespace veyra::component::profile::cachefile
