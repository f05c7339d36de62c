/*
 * Holds one process-wide validator store and an on/off flag, both read and replaced atomically.
 * The store over the cache file keeps no state of its own; it forwards a call to whatever cache is
 * current at that moment.
 */
#include "engine/component/resource/etag.h"

#include <atomic>

#include "engine/component/profile/cachefile/cache_file.h"

namespace veyra::component::resource {

namespace {
std::shared_ptr<ETagStore>& StoreSlot() {
  // Allocated once and never freed, so a thread still running at exit finds the slot intact.
  static auto* s = new std::shared_ptr<ETagStore>;
  return *s;
}
std::atomic<bool> etagOn{false};

class CacheFileStore final : public ETagStore {
 public:
  EtagWithHash GetETagWithHash(const std::string& url) override {
    return profile::cachefile::Cache()->GetETagWithHash(url);
  }
  void SetETagWithHash(const std::string& url, const EtagWithHash& record) override {
    profile::cachefile::Cache()->SetETagWithHash(url, record.Hash, record.ETag, record.Time);
  }
};
}  // namespace

void SetETagStore(std::shared_ptr<ETagStore> store) {
  std::atomic_store(&StoreSlot(), std::move(store));
}
std::shared_ptr<ETagStore> GetETagStore() { return std::atomic_load(&StoreSlot()); }

std::shared_ptr<ETagStore> CacheFileETagStore() { return std::make_shared<CacheFileStore>(); }

void SetETag(bool on) { etagOn.store(on); }
bool ETag() { return etagOn.load(); }

}  // namespace veyra::component::resource
