// Download validators: what the HTTP vehicle needs of the cache file, behind a small interface
// so that the store can be plugged in by whoever opens it. With no store set, nothing is kept
// and every read gives the all-zero record.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/component/profile/cachefile/etag_with_hash.h"

namespace veyra::component::resource {

// The entity tag of the content whose MD5 is `Hash`, and when it was kept.
using EtagWithHash = profile::cachefile::EtagWithHash;

class ETagStore {
 public:
  virtual ~ETagStore() = default;
  // The record kept for `url`; the all-zero record when there is none.
  virtual EtagWithHash GetETagWithHash(const std::string& url) = 0;
  // Keeps the record for `url`; a failure is the store's to report (it never fails a download).
  virtual void SetETagWithHash(const std::string& url, const EtagWithHash& record) = 0;
};

// The process-wide store (none at start); nullptr removes it.
void SetETagStore(std::shared_ptr<ETagStore> store);
std::shared_ptr<ETagStore> GetETagStore();
// The store over the process-wide cache file ("cache.db" in the home directory).
std::shared_ptr<ETagStore> CacheFileETagStore();

// The "etag-support" switch (off at start).
void SetETag(bool on);
bool ETag();

}  // namespace veyra::component::resource
