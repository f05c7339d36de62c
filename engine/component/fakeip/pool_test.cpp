/*
 * Runs the address pool over both of its stores: parameterised tests repeat with memory and with
 * the cache file, while the others choose a store themselves. Expected addresses follow from one
 * rule: the ring starts four past the network address and stops before the last address of the
 * prefix. Restarts are imitated by saving the state, dropping the pool and opening the same file
 * again. The last test has a child process lock the cache file so that it can't be opened.
 */
#include "engine/component/fakeip/pool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/component/fakeip/memory_store.h"
#include "engine/component/profile/cachefile/cache_file.h"
#include "engine/log/log.h"

namespace veyra::component::fakeip {
namespace {

namespace cachefile = profile::cachefile;

// Dereferences without a check, so pass well-formed literals only; the same goes for Net.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }
netip::Prefix Net(std::string_view s) { return *netip::Prefix::Parse(s); }

// Compares letter for letter, case included, unlike the pool's own name lookup.
class ExactMatcher : public constant::DomainMatcher {
 public:
  explicit ExactMatcher(std::string name) : name_(std::move(name)) {}
  bool MatchDomain(std::string_view d) const override { return d == name_; }

 private:
  std::string name_;
};

// Gives each test a temporary directory with its own cache file. The parameter selects the
// cache-file store when true. Tests written with TEST_F have no parameter, so they must not call
// GetParam and pass the choice to MakePool directly.
class PoolTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
    std::string tmpl = (std::filesystem::temp_directory_path() / "veyra-fakeip-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string.
    dir_ = ::mkdtemp(tmpl.data());
    Reopen();
  }
  void TearDown() override {
    // The cache is let go before the directory holding its file is removed.
    cachefile::SetCache(nullptr);
    std::filesystem::remove_all(dir_);
    log::SetOutput(nullptr);
  }
  // A fresh process-wide cache file on the same file, as after an engine restart.
  void Reopen() {
    // The old cache is dropped before the same file is opened again. Tests that imitate a restart
    // also reset their pool first, since its store was built on the old cache.
    cachefile::SetCache(nullptr);
    cachefile::SetCache(cachefile::CacheFile::Open(dir_ + "/cache.db"));
  }
  // A failed New is reported here and gives null, which callers use without checking.
  std::unique_ptr<Pool> MakePool(std::string_view prefix, bool persistent, int size = 1000) {
    auto p = Pool::New({Net(prefix), {}, constant::FilterMode::FilterBlackList, size, persistent});
    EXPECT_TRUE(p) << prefix;
    return p ? std::move(*p) : nullptr;
  }
  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(Stores, PoolTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CacheFile" : "Memory"; });

TEST_P(PoolTest, HandsOutFromNetworkPlusFour) {
  auto pool = MakePool("198.18.0.0/16", GetParam());
  EXPECT_EQ(pool->Gateway(), IP("198.18.0.1"));
  EXPECT_EQ(pool->Broadcast(), IP("198.18.255.255"));
  // The position starts at .3 and moves before each hand-out, so the first name gets .4.
  EXPECT_EQ(pool->Lookup("first.com"), IP("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("second.com"), IP("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("first.com"), IP("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("Mail.Example.COM"), pool->Lookup("mail.example.com"));
  EXPECT_EQ(pool->LookBack(IP("198.18.0.5")), "second.com");
  EXPECT_TRUE(pool->Exist(IP("198.18.0.4")));
  EXPECT_FALSE(pool->Exist(IP("198.18.0.9")));

  auto hostBits = MakePool("10.0.0.5/24", GetParam());
  EXPECT_EQ(hostBits->Gateway(), IP("10.0.0.1"));
  EXPECT_EQ(hostBits->Broadcast(), IP("10.0.0.255"));
  EXPECT_EQ(hostBits->Lookup("a"), IP("10.0.0.4"));

  auto v6 = MakePool("fc00::/120", GetParam());
  EXPECT_EQ(v6->Broadcast(), IP("fc00::ff"));
  EXPECT_EQ(v6->Lookup("v6"), IP("fc00::4"));
  // A mapping left from another prefix is not answered.
  EXPECT_EQ(v6->Lookup("a"), IP("fc00::5"));
}

TEST_P(PoolTest, RingReusesAddresses) {
  // A /29 leaves three addresses, .4 to .6, because .7 is the last one and is not handed out.
  auto pool = MakePool("10.0.0.0/29", GetParam());
  EXPECT_EQ(pool->Lookup("a"), IP("10.0.0.4"));
  EXPECT_EQ(pool->Lookup("b"), IP("10.0.0.5"));
  EXPECT_EQ(pool->Lookup("c"), IP("10.0.0.6"));
  // After .6 comes .7, which ends the range: the position returns to .4 and a's mapping is deleted
  // to make room.
  EXPECT_EQ(pool->Lookup("d"), IP("10.0.0.4"));
  EXPECT_EQ(pool->LookBack(IP("10.0.0.4")), "d");
  // a lost its entry to d, so it counts as new and takes .5, which removes b.
  EXPECT_EQ(pool->Lookup("a"), IP("10.0.0.5"));
  EXPECT_EQ(pool->LookBack(IP("10.0.0.5")), "a");
  EXPECT_EQ(pool->Lookup("b"), IP("10.0.0.6"));  // b's old mapping went with .5

  // A flush restarts at first with the cycle cleared.
  ASSERT_TRUE(pool->FlushFakeIP());
  EXPECT_FALSE(pool->Exist(IP("10.0.0.6")));
  EXPECT_EQ(pool->Lookup("x"), IP("10.0.0.4"));
  EXPECT_EQ(pool->Lookup("y"), IP("10.0.0.5"));
  EXPECT_EQ(pool->LookBack(IP("10.0.0.4")), "x");  // no cycle: nothing deleted on the way
}

TEST_P(PoolTest, PrefixWithoutAddresses) {
  for (const char* p : {"10.0.0.0/30", "10.0.0.0/31", "10.0.0.1/32", "fc00::/126"}) {
    auto pool = Pool::New({Net(p), {}, constant::FilterMode::FilterBlackList, 10, GetParam()});
    ASSERT_FALSE(pool) << p;
    EXPECT_EQ(pool.error().Message(), "ipnet don't have valid ip");
  }
  // Default options hold an invalid prefix, which is refused with the same check.
  EXPECT_FALSE(Pool::New({}));
}

TEST_P(PoolTest, FilterModes) {
  PoolOptions o{Net("198.18.0.0/16"),
                {std::make_shared<ExactMatcher>("example.com")},
                constant::FilterMode::FilterWhiteList,
                10,
                GetParam()};
  auto white = *Pool::New(o);
  EXPECT_FALSE(white->ShouldSkipped("example.com"));
  EXPECT_TRUE(white->ShouldSkipped("other.org"));
  // The pools copied the filter and mode when they were made, so changing `o` affects just the
  // next one.
  o.FilterMode = constant::FilterMode::FilterBlackList;
  auto black = *Pool::New(o);
  EXPECT_TRUE(black->ShouldSkipped("example.com"));
  EXPECT_FALSE(black->ShouldSkipped("other.org"));
  // An empty filter matches nothing: the black list then skips no name, and the white list skips
  // every name.
  o.Filter.clear();
  EXPECT_FALSE((*Pool::New(o))->ShouldSkipped("other.org"));
  o.FilterMode = constant::FilterMode::FilterWhiteList;
  EXPECT_TRUE((*Pool::New(o))->ShouldSkipped("other.org"));
}

TEST_P(PoolTest, NamesSharingTheFileKeySpaceAreSkipped) {
  auto pool = MakePool("10.0.0.0/8", GetParam());
  const bool persistent = GetParam();
  EXPECT_EQ(pool->ShouldSkipped(std::string("\x0A\x00\x00\x04", 4)), persistent);
  EXPECT_EQ(pool->ShouldSkipped("key-offset-fake-ip"), persistent);
  // The reserved keys are compared in lower case, because Lookup would store the name that way.
  EXPECT_EQ(pool->ShouldSkipped("KEY-CYCLE-FAKE-IP"), persistent);
  EXPECT_FALSE(pool->ShouldSkipped(std::string("\xC6\x12\x00\x04", 4)));  // outside the prefix
  EXPECT_FALSE(pool->ShouldSkipped("abcd"));
}

// Eight threads ask for the same 200 names in the same order. Search and hand-out happen under one
// lock, so a name can't receive two addresses.
TEST_P(PoolTest, ConcurrentFirstLookupsAgree) {
  auto pool = MakePool("198.18.0.0/16", GetParam());
  std::vector<netip::Addr> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto ip = pool->Lookup("host" + std::to_string(i));
        // Each thread writes its own element, and the vector is read after the joins, so it needs
        // no lock.
        if (i == 199) got[t] = ip;
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& ip : got) EXPECT_EQ(ip, got[0]);
  // 200 names use .4 to .203, leaving .204 next; a name served twice would have pushed this
  // further.
  EXPECT_EQ(pool->Lookup("next"), IP("198.18.0.204"));
}

TEST_F(PoolTest, PersistentStateSurvivesRestart) {
  auto pool = MakePool("198.18.0.0/16", true);
  // h4 to h9 receive the addresses .4 to .9, so the number in the name matches the last byte.
  for (int i = 4; i <= 9; ++i) pool->Lookup("h" + std::to_string(i));
  pool->StoreState();
  pool.reset();
  Reopen();
  pool = MakePool("198.18.0.0/16", true);
  EXPECT_EQ(pool->Lookup("new.com"), IP("198.18.0.10"));
  EXPECT_EQ(pool->Lookup("h4"), IP("198.18.0.4"));  // mappings kept
  cachefile::FakeIpStore file(cachefile::Cache());
  // The cycle key is written only after the ring has wrapped, and six names in a /16 don't wrap
  // it.
  EXPECT_EQ(file.GetByHost("key-cycle-fake-ip"), std::nullopt);
  EXPECT_EQ(file.GetByHost("key-offset-fake-ip"), IP("198.18.0.9"));

  // A saved position outside the new prefix flushes the mappings.
  pool = MakePool("10.0.0.0/24", true);
  EXPECT_EQ(pool->Lookup("h4"), IP("10.0.0.4"));
  EXPECT_EQ(pool->LookBack(IP("198.18.0.4")), std::nullopt);
}

TEST_F(PoolTest, PersistentCycleFlagRestored) {
  auto pool = MakePool("10.0.0.0/29", true);
  // a, b and c fill .4 to .6, and d wraps round to .4. StoreState therefore saves position .4
  // together with the cycle key.
  for (const char* h : {"a", "b", "c", "d"}) pool->Lookup(h);
  pool->StoreState();
  pool.reset();
  Reopen();
  pool = MakePool("10.0.0.0/29", true);
  // Cycling: .5 is taken from b although the ring did not wrap in this run.
  EXPECT_EQ(pool->Lookup("e"), IP("10.0.0.5"));
  EXPECT_EQ(pool->LookBack(IP("10.0.0.5")), "e");
  // b lost .5 to e just above, so it is treated as new and moves on to .6.
  EXPECT_EQ(pool->Lookup("b"), IP("10.0.0.6"));
}

// Without a saved position the pool can't tell where the ring stood. A mapping on the first
// address shows it was in use, so everything is dropped and second.com gets .4 in place of its
// former .5.
TEST_F(PoolTest, MappedFirstWithoutSavedPositionIsFlushed) {
  auto pool = MakePool("198.18.0.0/16", true);
  pool->Lookup("first.com");
  pool->Lookup("second.com");
  pool = MakePool("198.18.0.0/16", true);  // no StoreState in between
  EXPECT_EQ(pool->LookBack(IP("198.18.0.4")), std::nullopt);
  EXPECT_EQ(pool->Lookup("second.com"), IP("198.18.0.4"));
}

TEST_F(PoolTest, PositionBeforeTheRingIsRefused) {
  {
    cachefile::FakeIpStore file(cachefile::Cache());
    file.PutByHost("key-offset-fake-ip", IP("198.18.1.1"));  // saved under 198.18.0.0/16
  }
  // The position .1 belongs to this /24 but lies before .3, the lowest one accepted. Taken as it
  // stands, it would make .2 the next address handed out.
  auto pool = MakePool("198.18.1.0/24", true);
  EXPECT_EQ(pool->Lookup("a"), IP("198.18.1.4"));
}

TEST_F(PoolTest, MemoryHostEntryMustBeNamedBack) {
  auto pool = MakePool("10.0.0.0/24", false);
  EXPECT_EQ(pool->Lookup("c"), IP("10.0.0.4"));
  // One direction outlived the other: a's entry is stale and .4 now belongs to c.
  pool->GetStore().PutByHost("a", IP("10.0.0.4"));
  // a's entry says .4, but .4 names c, so the entry is ignored and a receives the next address.
  EXPECT_EQ(pool->Lookup("a"), IP("10.0.0.5"));
  EXPECT_EQ(pool->LookBack(IP("10.0.0.4")), "c");
  EXPECT_EQ(pool->Lookup("c"), IP("10.0.0.4"));

  // Eviction keeps both maps bounded.
  MemoryStore store(2);
  // The third pair exceeds the capacity of two, and the least recently used pair, h0 with .4,
  // leaves both maps.
  for (int i = 0; i < 3; ++i) {
    store.PutByIP(IP("10.0.0." + std::to_string(4 + i)), "h" + std::to_string(i));
    store.PutByHost("h" + std::to_string(i), IP("10.0.0." + std::to_string(4 + i)));
  }
  EXPECT_FALSE(store.Exist(IP("10.0.0.4")));
  EXPECT_EQ(store.GetByHost("h0"), std::nullopt);
  EXPECT_EQ(store.GetByHost("h2"), IP("10.0.0.6"));
}

TEST_F(PoolTest, MemoryStoreCarriesAcrossReload) {
  auto old = MakePool("10.0.0.0/24", false);
  old->Lookup("a");
  old->Lookup("b");
  auto next = MakePool("10.0.0.0/24", false);
  // Copies the mappings but not the ring position, which belongs to the pool rather than to its
  // store.
  old->GetStore().CloneTo(next->GetStore());
  EXPECT_EQ(next->LookBack(IP("10.0.0.5")), "b");
  // The position starts again: .4 is taken over from a.
  EXPECT_EQ(next->Lookup("c"), IP("10.0.0.4"));
  // a's entry was deleted when c took .4, so a needs a new address even though it was copied over.
  EXPECT_EQ(next->Lookup("a"), IP("10.0.0.5"));  // and .5 from b
  EXPECT_EQ(next->LookBack(IP("10.0.0.5")), "a");
}

// Holds an exclusive flock on a file from a child process while it lives.
class ForeignLock {
 public:
  // Uses two pipes: one reports that the child has tried the lock, the other keeps the child
  // waiting. The lock is held by a separate process until the destructor runs.
  explicit ForeignLock(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    child_ = ::fork();
    // The child closes its own copy of the release pipe's write end; otherwise its read would
    // never see the end of the stream when the parent closes the other copy.
    if (child_ == 0) {
      ::close(release_[1]);
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release_[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char c = 0;
    // Blocks until the child has answered, so the lock is in place before the constructor returns.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }
  // Closing the write end finishes the child's read. The child then exits, which frees the lock,
  // and waitpid collects it.
  ~ForeignLock() {
    ::close(release_[1]);
    ::waitpid(child_, nullptr, 0);
  }

 private:
  // After the constructor the parent keeps just the write end, index 1, open.
  int release_[2];
  pid_t child_;
};

TEST_F(PoolTest, PersistentPoolWithoutCacheFileKeepsMappingsInMemory) {
  cachefile::SetCache(nullptr);
  const std::string path = dir_ + "/locked/cache.db";
  std::filesystem::create_directories(dir_ + "/locked");
  ForeignLock lock(path);
  // Subscribed before the file is opened, so that the warning from Open is caught as well as the
  // one from the pool.
  auto sub = log::Subscribe();
  cachefile::SetCache(cachefile::CacheFile::Open(path));  // fails after the lock time-out
  auto pool = MakePool("198.18.0.0/16", true);
  std::vector<std::string> warnings;
  while (auto e = sub->TryReceive())
    if (e->LogLevel == log::LogLevel::Warning) warnings.push_back(e->Payload);
  log::UnSubscribe(sub);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "[CacheFile] can't open cache file: timeout");
  EXPECT_THAT(warnings[1], ::testing::HasSubstr("mappings are kept in memory"));

  auto ip = pool->Lookup("a.com");
  EXPECT_EQ(pool->Lookup("a.com"), ip);
  EXPECT_EQ(pool->LookBack(ip), "a.com");
  EXPECT_FALSE(pool->ShouldSkipped("key-offset-fake-ip"));  // no shared key space in memory
  // Returns at once, because a pool that fell back to memory has no cache file to save its
  // position in.
  pool->StoreState();
  ASSERT_TRUE(pool->FlushFakeIP());
  EXPECT_EQ(pool->LookBack(ip), std::nullopt);
}

}  // namespace
}  // namespace veyra::component::fakeip
