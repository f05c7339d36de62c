/*
 * Keeps byte-string keys and values in LMDB behind an overlay of uncommitted writes. Put, Delete
 * and Drop record an op in the sharded overlay and in one queue, both under queueMu_; the writer
 * thread takes the whole queue, commits it as one transaction and then removes the overlay
 * entries. Get looks in the overlay, then at the bucket's pending drop, then in the file through a
 * pooled read transaction. Open takes the flock and commits the database handles before the writer
 * starts, and the destructor joins the writer before it closes the environment.
 */
#include "engine/component/profile/cachefile/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/common/errors/gofmt.h"
#include "engine/log/log.h"

namespace veyra::component::profile::cachefile {
namespace {

constexpr std::array<std::string_view, kBucketCount> kBucketNames = {"selected", "fakeip", "etag",
                                                                     "subscriptioninfo"};
// The digest form of an over-long key starts with a byte no text key starts with.
constexpr char kDigestMark = '\0';

// Carried as the payload of an Error, so that IsDamaged can switch on the LMDB code instead of
// parsing the message.
struct MdbCode {
  int rc;
};

Error MdbError(int rc) { return Error::WithPayload(mdb_strerror(rc), MdbCode{rc}); }

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error::Wrap(Sprintf("%s %s: %s", op, path,
                             Error::FromCode(std::error_code(err, std::generic_category()))),
                     {});
}

// Borrows the bytes: s must outlive the LMDB call. The cast is there because MDB_val has a
// non-const pointer; keys and values passed in this way are only read.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// Numbers threads in the order of their first call. With 16 reader slots, threads 0 to 15 get a
// slot each and thread 16 shares slot 0.
unsigned ThreadSlot() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

// Takes the exclusive flock, retried until the time-out: LMDB alone would let other processes
// share the file.
Result<void> LockFile(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tried before the deadline is looked at, so a zero time-out still makes one attempt and the
    // last sleep is followed by one more.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR)
      return Unexpected(Error::FromCode(std::error_code(errno, std::generic_category())));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Unexpected("timeout");
    // Sleeps 50 ms or what is left, whichever is shorter: with 20 ms to go it sleeps 20 ms and
    // does not overrun the deadline.
    auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                              deadline - now);
    std::this_thread::sleep_for(step);
  }
}

}  // namespace

std::string_view BucketName(Bucket b) { return kBucketNames[static_cast<int>(b)]; }

// Errors without an MdbCode, such as a failed open() or a lock time-out, give false, as do LMDB
// codes for a passing condition like a full disk.
bool IsDamaged(const Error& e) {
  const MdbCode* c = e.As<MdbCode>();
  if (!c) return false;
  switch (c->rc) {
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INCOMPATIBLE:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<Store>> Store::Open(std::string path, const StoreOptions& options) {
  // This descriptor exists to carry the flock; LMDB opens the file again by path. Closing it
  // releases the lock, so it stays open as long as the Store.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(SystemError("open", path, errno));
  if (auto locked = LockFile(fd, options.lockTimeout); !locked) {
    ::close(fd);
    return Unexpected(locked.error());
  }
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc) {
    ::close(fd);
    return Unexpected(MdbError(rc));
  }
  // Closes the environment first and gives up the lock last. A transaction still open must be
  // aborted before this is called.
  auto fail = [&](int code) {
    mdb_env_close(env);
    ::close(fd);
    return Unexpected(MdbError(code));
  };
  // LMDB takes the limit on named databases only between creating the environment and opening it.
  if ((rc = mdb_env_set_maxdbs(env, kBucketCount))) return fail(rc);
  if ((rc = mdb_env_set_mapsize(env, options.initialMapSize))) return fail(rc);
  // NOTLS: pooled read transactions move between threads.
  rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOMETASYNC | MDB_NOTLS, 0600);
  if (rc) return fail(rc);

  std::array<unsigned, kBucketCount> dbi{};
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env, nullptr, 0, &txn))) return fail(rc);
  // One write transaction opens every bucket. The handles become usable by other transactions once
  // it commits, which is why the commit comes before the writer starts.
  for (int i = 0; i < kBucketCount; ++i) {
    std::string name(kBucketNames[i]);
    if ((rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &dbi[i]))) {
      mdb_txn_abort(txn);
      return fail(rc);
    }
  }
  // A failed commit has already freed the transaction, so there is no abort here.
  if ((rc = mdb_txn_commit(txn))) return fail(rc);

  std::unique_ptr<Store> store(new Store(std::move(path), fd, env, options));
  store->dbi_ = dbi;
  // Started last, when dbi_ and the other members are set, since WriterLoop may use them at once.
  // The raw pointer holds because the destructor joins the thread.
  store->writer_ = std::thread([s = store.get()] { s->WriterLoop(); });
  return store;
}

Store::Store(std::string path, int lockFd, MDB_env* env, const StoreOptions& options)
    : path_(std::move(path)),
      lockFd_(lockFd),
      env_(env),
      maxKey_(static_cast<std::size_t>(mdb_env_get_maxkeysize(env))),
      maxMapSize_(options.maxMapSize) {}

Store::~Store() {
  {
    // Set under the lock, so the writer cannot check its wait condition, miss the change and then
    // sleep through the notify.
    std::lock_guard lock(queueMu_);
    stopping_ = true;
  }
  queueCv_.notify_one();
  if (writer_.joinable()) writer_.join();
  for (auto& slot : readers_) {
    std::lock_guard lock(slot.mu);
    // LMDB requires its transactions to be finished before the environment is closed; pooled ones
    // stay allocated between reads.
    if (slot.txn) mdb_txn_abort(slot.txn);
    slot.txn = nullptr;
  }
  mdb_env_close(env_);
  ::close(lockFd_);
}

std::size_t Store::MapSize() const {
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

// Returns a view of key itself or of buffer, so both must outlive the result. A 2030-byte URL
// becomes 33 bytes: the mark and a 32-byte SHA-256 digest. The original text of such a key is not
// kept.
std::string_view Store::StoreKey(std::string_view key, std::string& buffer) const {
  if (key.size() <= maxKey_) return key;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  buffer.assign(1, kDigestMark);
  buffer.append(reinterpret_cast<const char*>(digest), sizeof(digest));
  return buffer;
}

// Mixes the bucket into the hash so that the same key in two buckets tends to land in different
// shards. Writer and readers must both pass the stored form of the key, or they would look in
// different shards.
Store::OverlayShard& Store::ShardOf(Bucket b, std::string_view key) {
  std::size_t h = std::hash<std::string_view>()(key) ^ (static_cast<std::size_t>(b) * 0x9E3779B9u);
  return overlay_[h % kOverlayShards];
}

std::optional<std::string> Store::Get(Bucket b, std::string_view key) {
  std::string buffer;
  return GetStored(b, StoreKey(key, buffer));
}

// Expects a key already passed through StoreKey. Takes shard and reader locks but not queueMu_, so
// DeleteWithReferent can call it while holding that one.
std::optional<std::string> Store::GetStored(Bucket b, std::string_view key) {
  if (key.empty()) return std::nullopt;
  OverlayShard& shard = ShardOf(b, key);
  // Queued writes first: an entry leaves the overlay only once its commit is visible.
  if (shard.size.load(std::memory_order_acquire) != 0) {
    std::lock_guard lock(shard.mu);
    const PendingMap& m = shard.maps[static_cast<int>(b)];
    // A queued delete is found here with an empty value, which hides the value still in the file.
    if (auto it = m.find(key); it != m.end()) return it->second.value;
  }
  // Checked after the overlay: a write queued after the drop has been found by now, and whatever
  // the file still holds is about to be wiped.
  if (dropPending_[static_cast<int>(b)].load(std::memory_order_acquire) != 0) return std::nullopt;
  return ReadCommitted(b, key);
}

std::optional<std::string> Store::ReadCommitted(Bucket b, std::string_view key) {
  ReaderSlot& slot = readers_[ThreadSlot() % kReaderSlots];
  std::lock_guard lock(slot.mu);
  // Renewing a reset transaction reuses its handle and takes a snapshot of the latest commit.
  int rc = slot.txn ? mdb_txn_renew(slot.txn) : mdb_txn_begin(env_, nullptr, MDB_RDONLY, &slot.txn);
  if (rc) {
    // A transaction that fails to renew is thrown away, and the slot's next read begins a new one.
    // The caller sees nullopt, the same as for an absent key.
    if (slot.txn) mdb_txn_abort(slot.txn);
    slot.txn = nullptr;
    return std::nullopt;
  }
  // LMDB hands back a pointer into the map that is valid while the transaction lasts, so the value
  // is copied before the reset.
  MDB_val k = Val(key), v{};
  std::optional<std::string> out;
  if (mdb_get(slot.txn, dbi_[static_cast<int>(b)], &k, &v) == 0)
    out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
  // Gives up the snapshot but keeps the handle. A snapshot left active would stop LMDB from
  // reusing freed pages and would break GrowMap's rule.
  mdb_txn_reset(slot.txn);
  return out;
}

void Store::EnqueueLocked(Op op) {
  // Numbered under queueMu_, so sequence order equals queue order. Numbers start at 1, which
  // leaves 0 free to mean no pending drop.
  op.seq = ++seq_;
  if (op.kind == Kind::Put || op.kind == Kind::Delete) {
    OverlayShard& shard = ShardOf(op.bucket, op.key);
    std::lock_guard lock(shard.mu);
    PendingMap& m = shard.maps[static_cast<int>(op.bucket)];
    Pending pending{op.kind == Kind::Put ? std::optional(op.value) : std::nullopt, op.seq};
    // When the key is already there, try_emplace leaves pending unmoved, so the assignment below
    // can still use it. The size counts keys, not writes, and stays the same in that case.
    auto [it, inserted] = m.try_emplace(op.key, std::move(pending));
    if (inserted) {
      shard.size.fetch_add(1, std::memory_order_release);
    } else {
      it->second = std::move(pending);
    }
  } else if (op.kind == Kind::Drop) {
    int bi = static_cast<int>(op.bucket);
    // Marked before the maps are cleared: a reader that misses a cleared entry must see the mark,
    // or it would return the old value from the file.
    dropPending_[bi].store(op.seq, std::memory_order_release);
    // Earlier queued writes of the bucket are wiped by the drop.
    for (auto& shard : overlay_) {
      std::lock_guard lock(shard.mu);
      std::size_t n = shard.maps[bi].size();
      if (n == 0) continue;
      shard.maps[bi].clear();
      shard.size.fetch_sub(n, std::memory_order_release);
    }
  }
  // Queued last, because the code above still reads the op's key, value and bucket.
  queue_.push_back(std::move(op));
}

void Store::Enqueue(Op op) {
  bool wake;
  {
    std::lock_guard lock(queueMu_);
    // The writer sleeps only on an empty queue: waking it for every write would cost a system
    // call each.
    wake = queue_.empty();
    EnqueueLocked(std::move(op));
  }
  if (wake) queueCv_.notify_one();
}

void Store::Put(Bucket b, std::string_view key, std::string_view value) {
  std::string buffer;
  std::string_view k = StoreKey(key, buffer);
  if (k.empty()) {
    log::Warnln("[CacheFile] write cache to %s failed: %s", path_, "key required");
    return;
  }
  Enqueue(Op(Kind::Put, b, std::string(k), std::string(value)));
}

void Store::Delete(Bucket b, std::string_view key) {
  std::string buffer;
  std::string_view k = StoreKey(key, buffer);
  if (k.empty()) return;
  Enqueue(Op(Kind::Delete, b, std::string(k)));
}

void Store::DeleteWithReferent(Bucket b, std::string_view key) {
  std::string buffer;
  std::string_view k = StoreKey(key, buffer);
  if (k.empty()) return;
  bool wake;
  {
    // Read and queue under the queue's lock, so no other write comes between them.
    std::lock_guard lock(queueMu_);
    wake = queue_.empty();
    // Read before the delete is queued; afterwards the overlay would report the key as gone.
    std::optional<std::string> referent = GetStored(b, k);
    EnqueueLocked(Op(Kind::Delete, b, std::string(k)));
    if (referent && !referent->empty()) {
      std::string refBuffer;
      // The writer takes the whole queue under this same lock, so both deletes fall into one
      // transaction.
      EnqueueLocked(Op(Kind::Delete, b, std::string(StoreKey(*referent, refBuffer))));
    }
  }
  if (wake) queueCv_.notify_one();
}

// The error is that of the whole batch: a failing Put committed together with the drop makes the
// drop fail too.
Result<void> Store::Drop(Bucket b) {
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  Enqueue(Op(Kind::Drop, b, {}, {}, std::move(done)));
  Error e = result.get();
  if (!e.IsNil()) return Unexpected(e);
  return {};
}

void Store::Flush() {
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  // The barrier writes nothing and its bucket is a filler. Batches commit in queue order, so once
  // this op is done everything queued earlier is too.
  Enqueue(Op(Kind::Barrier, Bucket::Selected, {}, {}, std::move(done)));
  result.wait();
}

void Store::WriterLoop() {
  std::vector<Op> batch;
  for (;;) {
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Reached with an empty queue only when stopping, so ops queued before the destructor are
      // committed first.
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    CommitBatch(batch);
    batch.clear();
  }
}

void Store::CommitBatch(std::vector<Op>& batch) {
  bool writes = false, unreported = false;
  for (const Op& op : batch) {
    writes |= op.kind != Kind::Barrier;
    // A drop's caller gets its error; other writes have nobody to tell.
    unreported |= op.kind == Kind::Put || op.kind == Kind::Delete;
  }
  // A batch of barriers alone needs no transaction.
  Error err = writes ? RunTransaction(batch) : Error();
  // Logged before any waiter is released, so a Flush returns after the line.
  if (!err.IsNil() && unreported)
    log::Warnln("[CacheFile] write cache to %s failed: %s", path_, err);
  // Runs after a failed commit as well: the entries go, and reads fall back to what the file
  // holds.
  for (Op& op : batch) {
    if (op.kind == Kind::Put || op.kind == Kind::Delete) {
      OverlayShard& shard = ShardOf(op.bucket, op.key);
      std::lock_guard lock(shard.mu);
      PendingMap& m = shard.maps[static_cast<int>(op.bucket)];
      // Removes the entry only if this op wrote it last. If the batch holds a Put with number 1
      // and another Put of the key is queued as number 5, the entry carries 5 and stays.
      if (auto it = m.find(op.key); it != m.end() && it->second.seq == op.seq) {
        m.erase(it);
        shard.size.fetch_sub(1, std::memory_order_release);
      }
    } else if (op.kind == Kind::Drop) {
      // Clears the mark only if it still belongs to this drop; a later Drop of the bucket has put
      // its own number there.
      std::uint64_t expected = op.seq;
      dropPending_[static_cast<int>(op.bucket)].compare_exchange_strong(expected, 0,
                                                                        std::memory_order_acq_rel);
    }
    if (op.done) op.done->set_value(err);
  }
}

// All or nothing: the first failing op aborts the batch. A full map is grown and the whole batch
// replayed from the start, until it fits or GrowMap refuses.
Error Store::RunTransaction(const std::vector<Op>& batch) {
  for (;;) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc) return MdbError(rc);
    for (const Op& op : batch) {
      MDB_dbi dbi = dbi_[static_cast<int>(op.bucket)];
      MDB_val k = Val(op.key);
      switch (op.kind) {
        case Kind::Put: {
          MDB_val v = Val(op.value);
          rc = mdb_put(txn, dbi, &k, &v, 0);
          break;
        }
        case Kind::Delete:
          rc = mdb_del(txn, dbi, &k, nullptr);
          // Deleting an absent key counts as success, or it would abort the other writes in the
          // batch.
          if (rc == MDB_NOTFOUND) rc = 0;
          break;
        case Kind::Drop:
          // The 0 empties the database but keeps it and its handle.
          rc = mdb_drop(txn, dbi, 0);
          break;
        case Kind::Barrier:
          break;
      }
      if (rc) break;
    }
    if (rc) {
      mdb_txn_abort(txn);
    } else {
      rc = mdb_txn_commit(txn);  // frees the transaction whatever the outcome
    }
    if (rc == MDB_MAP_FULL && GrowMap()) continue;
    return rc ? MdbError(rc) : Error();
  }
}

// Called by the writer between transactions, after the failed one has ended.
bool Store::GrowMap() {
  std::size_t current = MapSize();
  if (current >= maxMapSize_) return false;
  // Compares with half the cap so that doubling neither passes the cap nor overflows. With a cap
  // of 512 KiB, 256 KiB becomes 512 KiB, and so does 300 KiB.
  std::size_t next = current > maxMapSize_ / 2 ? maxMapSize_ : current * 2;
  // No read transaction may be active while the map moves.
  for (auto& slot : readers_) slot.mu.lock();
  int rc = mdb_env_set_mapsize(env_, next);
  for (auto& slot : readers_) slot.mu.unlock();
  return rc == 0;
}

}  // namespace veyra::component::profile::cachefile
