#include "engine/component/resource/etag.h"

#include <atomic>

namespace veyra::component::resource {

namespace {
std::shared_ptr<ETagStore>& StoreSlot() {
  static auto* s = new std::shared_ptr<ETagStore>;
  return *s;
}
std::atomic<bool> etagOn{false};
}  // namespace

void SetETagStore(std::shared_ptr<ETagStore> store) {
  std::atomic_store(&StoreSlot(), std::move(store));
}
std::shared_ptr<ETagStore> GetETagStore() { return std::atomic_load(&StoreSlot()); }

void SetETag(bool on) { etagOn.store(on); }
bool ETag() { return etagOn.load(); }

}  // namespace veyra::component::resource
