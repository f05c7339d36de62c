// The key-value store under the cache file: LMDB with one named database per bucket, taken
// for this process alone by a flock on the data file. Writes are queued and committed by one
// writer thread, several to a transaction, so a write never waits for the disk; reads see
// queued writes, so a read right after a write finds it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/common/errors/error.h"

struct MDB_env;
struct MDB_txn;

namespace veyra::component::profile::cachefile {

enum class Bucket : std::uint8_t { Selected, FakeIP, ETag, SubscriptionInfo };
inline constexpr int kBucketCount = 4;
// "selected", "fakeip", "etag", "subscriptioninfo".
std::string_view BucketName(Bucket b);

struct StoreOptions {
  std::chrono::milliseconds lockTimeout{1000};
  std::size_t initialMapSize = std::size_t{8} << 20;
  // A full map doubles up to this size; past it a write fails.
  std::size_t maxMapSize = std::size_t{1} << 30;
};

class Store {
 public:
  // Opens or creates the file (0600) and its buckets. The open fails with "timeout" when
  // another process holds the file longer than the lock time-out; IsDamaged tells a file that
  // is not a readable database.
  static Result<std::unique_ptr<Store>> Open(std::string path, const StoreOptions& options = {});
  // Commits what is queued, then closes.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // The value of a key as the queued writes leave it; nullopt when absent.
  std::optional<std::string> Get(Bucket b, std::string_view key);

  // Queued writes; a failed commit logs "[CacheFile] write cache to %s failed: %s".
  void Put(Bucket b, std::string_view key, std::string_view value);
  void Delete(Bucket b, std::string_view key);
  // Deletes the key and, when its value is not empty, the key that value names, as one write
  // placed in order among the other queued writes.
  void DeleteWithReferent(Bucket b, std::string_view key);
  // Empties the bucket and waits for that commit; its error is returned, not logged.
  Result<void> Drop(Bucket b);
  // Waits until every write queued before the call is committed or has failed.
  void Flush();

  // The current map size (grows on demand).
  std::size_t MapSize() const;

 private:
  enum class Kind : std::uint8_t { Put, Delete, Drop, Barrier };
  struct Op {
    Op(Kind k, Bucket b, std::string key_ = {}, std::string value_ = {},
       std::shared_ptr<std::promise<Error>> done_ = nullptr)
        : kind(k),
          bucket(b),
          key(std::move(key_)),
          value(std::move(value_)),
          done(std::move(done_)) {}
    Kind kind;
    Bucket bucket;
    std::string key;
    std::string value;
    std::uint64_t seq = 0;
    std::shared_ptr<std::promise<Error>> done;
  };
  struct Pending {
    std::optional<std::string> value;  // nullopt: deleted
    std::uint64_t seq;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using PendingMap = std::unordered_map<std::string, Pending, TextHash, std::equal_to<>>;
  struct alignas(64) OverlayShard {
    std::mutex mu;
    std::atomic<std::size_t> size{0};
    std::array<PendingMap, kBucketCount> maps;
  };
  // One pooled read transaction per slot; the slot's mutex is held while it is in use, so
  // resizing the map takes every slot.
  struct alignas(64) ReaderSlot {
    std::mutex mu;
    MDB_txn* txn = nullptr;
  };
  static constexpr int kOverlayShards = 64;
  static constexpr int kReaderSlots = 16;

  Store(std::string path, int lockFd, MDB_env* env, const StoreOptions& options);
  // Keys too long for the database are stored under a digest of themselves.
  std::string_view StoreKey(std::string_view key, std::string& buffer) const;
  std::optional<std::string> GetStored(Bucket b, std::string_view key);
  std::optional<std::string> ReadCommitted(Bucket b, std::string_view key);
  OverlayShard& ShardOf(Bucket b, std::string_view key);
  // Called with queueMu_ held.
  void EnqueueLocked(Op op);
  void Enqueue(Op op);
  void WriterLoop();
  void CommitBatch(std::vector<Op>& batch);
  Error RunTransaction(const std::vector<Op>& batch);
  bool GrowMap();

  std::string path_;
  int lockFd_;
  MDB_env* env_;
  std::array<unsigned, kBucketCount> dbi_{};
  std::size_t maxKey_;
  std::size_t maxMapSize_;

  std::array<OverlayShard, kOverlayShards> overlay_;
  // Per bucket: the sequence number of a queued Drop not yet committed, else 0.
  std::array<std::atomic<std::uint64_t>, kBucketCount> dropPending_{};
  std::array<ReaderSlot, kReaderSlots> readers_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::vector<Op> queue_;
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

// True for an open failure that means the file is not a usable database of this format.
bool IsDamaged(const Error& e);

}  // namespace veyra::component::profile::cachefile
