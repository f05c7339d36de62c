/*
 * Runs the store against a real file in a temporary directory. Tests check a value while it may
 * still be queued, then after a Flush, and again after closing and reopening the store, so that
 * both the overlay and the committed file are covered. The store must be reset before it is
 * reopened, because the old one holds the flock.
 */
#include "engine/component/profile/cachefile/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/component/profile/cachefile/test_util.h"

namespace veyra::component::profile::cachefile {
namespace {

using testutil::LogCapture;
using testutil::TempDir;

// Silences log output for each test. The directory is a fixture member, so it outlives the stores
// the tests keep as locals.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
  }
  void TearDown() override { log::SetOutput(nullptr); }
  // A second open while the first store lives would time out, even within one process, since flock
  // treats separately opened descriptors as rivals.
  std::unique_ptr<Store> OpenStore(const StoreOptions& o = {}) {
    auto s = Store::Open(dir_.File("cache.db"), o);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  TempDir dir_;
};

TEST_F(StoreTest, ReadsSeeQueuedWritesInOrder) {
  auto s = OpenStore();
  s->Put(Bucket::FakeIP, "a", "1");
  s->Put(Bucket::FakeIP, "b", "2");
  s->Put(Bucket::ETag, "a", "other bucket");
  s->Delete(Bucket::FakeIP, "b");
  s->Put(Bucket::FakeIP, "a", "3");
  // Whether this comes from the overlay or the file depends on how far the writer has got; the
  // answer must be the same.
  EXPECT_EQ(s->Get(Bucket::FakeIP, "a"), "3");
  EXPECT_EQ(s->Get(Bucket::FakeIP, "b"), std::nullopt);
  s->Flush();
  EXPECT_EQ(s->Get(Bucket::FakeIP, "a"), "3");  // now from the file
  EXPECT_EQ(s->Get(Bucket::ETag, "a"), "other bucket");

  // A drop wipes what was queued before it, not what comes after.
  s->Put(Bucket::FakeIP, "c", "4");
  // Drop returns after its commit, so "c" was either wiped from the file or never visible beyond
  // the queue.
  ASSERT_TRUE(s->Drop(Bucket::FakeIP));
  s->Put(Bucket::FakeIP, "d", "5");
  for (const char* k : {"a", "c"}) EXPECT_EQ(s->Get(Bucket::FakeIP, k), std::nullopt) << k;
  EXPECT_EQ(s->Get(Bucket::FakeIP, "d"), "5");
  EXPECT_EQ(s->Get(Bucket::ETag, "a"), "other bucket");
  s.reset();  // commits the rest
  s = OpenStore();
  EXPECT_EQ(s->Get(Bucket::FakeIP, "a"), std::nullopt);
  EXPECT_EQ(s->Get(Bucket::FakeIP, "d"), "5");
}

TEST_F(StoreTest, DeleteWithReferent) {
  auto s = OpenStore();
  s->Put(Bucket::FakeIP, "ip", "host");
  s->Put(Bucket::FakeIP, "host", "ip");
  s->Put(Bucket::FakeIP, "empty", "");
  s->Put(Bucket::FakeIP, "", "x");  // refused: "key required"
  s->Flush();
  s->DeleteWithReferent(Bucket::FakeIP, "ip");  // the referent comes from the file
  // An empty value names no other key, so just "empty" itself goes.
  s->DeleteWithReferent(Bucket::FakeIP, "empty");
  EXPECT_EQ(s->Get(Bucket::FakeIP, "ip"), std::nullopt);
  EXPECT_EQ(s->Get(Bucket::FakeIP, "host"), std::nullopt);
  s->Put(Bucket::FakeIP, "ip2", "host2");
  s->Put(Bucket::FakeIP, "host2", "ip2");
  s->DeleteWithReferent(Bucket::FakeIP, "ip2");  // the referent is still queued
  EXPECT_EQ(s->Get(Bucket::FakeIP, "host2"), std::nullopt);
  s.reset();
  s = OpenStore();
  for (const char* k : {"ip", "host", "empty", "ip2", "host2"})
    EXPECT_EQ(s->Get(Bucket::FakeIP, k), std::nullopt) << k;
}

TEST_F(StoreTest, KeyRules) {
  LogCapture logs;
  auto s = OpenStore();
  // 2030 bytes, past LMDB's key limit, so the digest form is used. The other key differs in its
  // last character alone and would collide if long keys were cut short.
  const std::string longUrl = "https://example.com/sub?token=" + std::string(2000, 'x');
  const std::string otherLong = longUrl + "y";
  s->Put(Bucket::ETag, longUrl, "v1");
  s->Put(Bucket::ETag, otherLong, "v2");
  s->Put(Bucket::ETag, "", "v");
  s.reset();
  s = OpenStore();
  EXPECT_EQ(s->Get(Bucket::ETag, longUrl), "v1");
  EXPECT_EQ(s->Get(Bucket::ETag, otherLong), "v2");
  EXPECT_EQ(s->Get(Bucket::ETag, ""), std::nullopt);
  // One warning, from the Put with an empty key; the Get with an empty key logs nothing.
  EXPECT_THAT(logs.Lines(log::LogLevel::Warning),
              ::testing::ElementsAre("[CacheFile] write cache to " + dir_.File("cache.db") +
                                     " failed: key required"));
}

TEST_F(StoreTest, FullMapGrowsUpToItsCap) {
  LogCapture logs;
  StoreOptions o;
  // 64 KiB to start with and a cap of 512 KiB, so sixteen values of 16 KiB cannot fit without
  // growth but do fit under the cap.
  o.initialMapSize = 64 << 10;
  o.maxMapSize = 512 << 10;
  auto s = OpenStore(o);
  const std::string value(16 << 10, 'v');
  for (int i = 0; i < 16; ++i) s->Put(Bucket::ETag, "k" + std::to_string(i), value);  // 256 KiB
  s->Flush();
  EXPECT_GT(s->MapSize(), o.initialMapSize);
  EXPECT_TRUE(logs.Lines(log::LogLevel::Warning).empty());
  s.reset();
  s = OpenStore(o);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s->Get(Bucket::ETag, "k" + std::to_string(i)), value);

  // 1 MiB can never fit in 512 KiB: the writer grows the map to the cap, retries, and then reports
  // the failure.
  s->Put(Bucket::ETag, "huge", std::string(1 << 20, 'h'));
  s->Flush();
  EXPECT_EQ(s->MapSize(), o.maxMapSize);
  EXPECT_THAT(
      logs.Lines(log::LogLevel::Warning),
      ::testing::ElementsAre(::testing::StartsWith(
          "[CacheFile] write cache to " + dir_.File("cache.db") + " failed: MDB_MAP_FULL")));
  EXPECT_EQ(s->Get(Bucket::ETag, "huge"), std::nullopt);  // the failed write is gone
  // The aborted batch leaves earlier commits as they were.
  EXPECT_EQ(s->Get(Bucket::ETag, "k0"), value);
}

TEST_F(StoreTest, ConcurrentWritersReadTheirOwnWrites) {
  auto s = OpenStore();
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number is part of the key, so each key has a single writer and its reads have
        // one right answer.
        std::string k = std::to_string(t) + "/" + std::to_string(i);
        s->Put(Bucket::FakeIP, k, k);
        if (s->Get(Bucket::FakeIP, k) != k) ++misses;
        // Deletes keys whose number divides by 3. 1998 is 3 times 666 and goes; 1999 leaves 1 and
        // stays, as checked after the reopen.
        if (i % 3 == 0) {
          s->Delete(Bucket::FakeIP, k);
          if (s->Get(Bucket::FakeIP, k)) ++misses;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses, 0);
  s.reset();
  s = OpenStore();
  EXPECT_EQ(s->Get(Bucket::FakeIP, "7/1999"), "7/1999");
  EXPECT_EQ(s->Get(Bucket::FakeIP, "7/1998"), std::nullopt);
}

}  // namespace
}  // namespace veyra::component::profile::cachefile
