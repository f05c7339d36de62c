// The engine's one persistent store, "cache.db" in the home directory: the member selected in
// each group, the fake-IP mappings, download validators and subscription usage texts.
// Operations on a cache file whose open failed do nothing, and its reads find nothing.
// Writes are queued (they never wait for the disk) and reads see them at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/common/utils/hash.h"
#include "engine/component/profile/cachefile/etag_with_hash.h"
#include "engine/component/profile/cachefile/store.h"

namespace veyra::component::profile::cachefile {

class CacheFile {
 public:
  // Opens the file; a damaged one is removed and made anew once. A failed open is logged
  // ("[CacheFile] can't open cache file: %s") and gives a cache file without a store.
  static std::shared_ptr<CacheFile> Open(const std::string& path, const StoreOptions& options = {});
  explicit CacheFile(std::unique_ptr<Store> store) : store_(std::move(store)) {}

  bool IsOpen() const { return store_ != nullptr; }

  // Records group -> proxy ("" when a fixed selection is cleared) while StoreSelected is on.
  void SetSelected(std::string_view group, std::string_view proxy);
  void SetETagWithHash(std::string_view url, const utils::HashType& hash, std::string_view etag,
                       std::chrono::system_clock::time_point time);
  // The stored validator, or the zero record.
  EtagWithHash GetETagWithHash(std::string_view url);
  void SetSubscriptionInfo(std::string_view name, std::string_view userInfo);
  // The stored header text, or "".
  std::string GetSubscriptionInfo(std::string_view name);

  // Waits until every write made before the call is committed (or has failed). For the end of
  // the process: queued writes are otherwise committed within moments.
  void Flush();
  // Commits what is queued and closes the store. No other operation may run alongside it.
  void Close();

 private:
  friend class FakeIpStore;
  std::unique_ptr<Store> store_;
};

// The fake-IP pool's view of the "fakeip" bucket: host -> address bytes (4 for IPv4, else 16)
// and address bytes -> host, in one key space.
class FakeIpStore {
 public:
  explicit FakeIpStore(std::shared_ptr<CacheFile> cache) : cache_(std::move(cache)) {}

  // Found only for a stored value of 4 or 16 bytes.
  std::optional<netip::Addr> GetByHost(std::string_view host);
  void PutByHost(std::string_view host, const netip::Addr& ip);
  std::optional<std::string> GetByIP(const netip::Addr& ip);
  void PutByIP(const netip::Addr& ip, std::string_view host);
  // Deletes the address and the host it names, as one write.
  void DelByIP(const netip::Addr& ip);
  // Drops the whole bucket (state keys included) and returns that commit's error.
  Result<void> FlushFakeIP();

  const std::shared_ptr<CacheFile>& Cache() const { return cache_; }

 private:
  Store* store() const { return cache_ ? cache_->store_.get() : nullptr; }
  std::shared_ptr<CacheFile> cache_;
};

// The process-wide cache file: <home>/cache.db, opened by the first caller (others wait).
std::shared_ptr<CacheFile> Cache();
// Replaces the process-wide cache file; nullptr makes the next Cache() open it again (tests).
void SetCache(std::shared_ptr<CacheFile> cache);

}  // namespace veyra::component::profile::cachefile
