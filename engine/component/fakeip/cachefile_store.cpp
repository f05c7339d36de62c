/*
 * Passes Flush on to the underlying cache when there is one.
 */
#include "engine/component/fakeip/cachefile_store.h"

namespace veyra::component::fakeip {

void CachefileStore::Flush() {
  if (cache_.Cache()) cache_.Cache()->Flush();
}

}  // namespace veyra::component::fakeip
