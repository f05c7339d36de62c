/*
 * Tests the cache file by the exact bytes it leaves on disk, by what it reads back, and by its
 * behaviour when the file is damaged, locked or new. Each fixture test gets its own temporary
 * directory and a silenced log. Several tests close the cache and open the file again, because an
 * open cache can answer from its queue and so prove nothing about the disk. The expected encodings
 * are spelled out by hand rather than produced by the encoder under test.
 */
#include "engine/component/profile/cachefile/cache_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "engine/component/profile/cachefile/test_util.h"
#include "engine/component/profile/profile.h"
#include "engine/constant/path.h"

namespace veyra::component::profile::cachefile {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using testutil::LogCapture;
using testutil::TempDir;

// Takes ints so that values above 127 need no casts at the call, and appends one by one so that
// zero bytes are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Sixteen different bytes, 0xA0 to 0xAF, so a shifted or shortened hash would show.
utils::HashType TestHash() {
  std::array<std::uint8_t, 16> h;
  for (int i = 0; i < 16; ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
  return utils::HashType(h);
}

// The stored bytes of one key, read from the closed file.
std::optional<std::string> RawValue(const std::string& path, Bucket b, std::string_view key) {
  // The cache must be closed first, since this opens the file a second time. A failed open and an
  // absent key both give nullopt.
  auto store = Store::Open(path);
  if (!store) return std::nullopt;
  return (*store)->Get(b, key);
}

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
  }
  void TearDown() override { log::SetOutput(nullptr); }
  std::string Path() const { return dir_.File("cache.db"); }
  TempDir dir_;
};

TEST_F(CacheFileTest, ETagRecordBytesByTimeForm) {
  const Clock::time_point newYear = Clock::time_point(seconds(1704067200));  // 2024-01-01
  std::string hashBytes;
  for (auto b : TestHash().Bytes()) hashBytes.push_back(static_cast<char>(b));
  // MessagePack headers stand before each part: 0x83 opens a map of three entries, 0xA4 a string
  // of four bytes, 0xC4 0x10 a binary of sixteen.
  const std::string head = Bytes({0x83, 0xA4}) + "Hash" + Bytes({0xC4, 0x10}) + hashBytes +
                           Bytes({0xA4}) + "ETag" + Bytes({0xA3}) + "abc" + Bytes({0xA4}) + "Time";
  // 1704067200 is 0x65920080 and fits 32 bits. One nanosecond more is stored from bit 34 up, which
  // is the 4 in the upper half of the second value. A negative second fits neither form and takes
  // twelve bytes: four of nanoseconds, then -1 as eight 0xFF bytes.
  struct Case {
    const char* name;
    Clock::time_point time;
    std::string timestamp;
  } cases[] = {
      {"32-bit form", newYear, Bytes({0xD6, 0xFF, 0x65, 0x92, 0x00, 0x80})},
      {"64-bit form: nanoseconds", newYear + std::chrono::nanoseconds(1),
       Bytes({0xD7, 0xFF, 0x00, 0x00, 0x00, 0x04, 0x65, 0x92, 0x00, 0x80})},
      {"96-bit form: before 1970", Clock::time_point(seconds(-1)),
       Bytes({0xC7, 0x0C, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so each needs a key of its own.
    const std::string url = std::string("https://example.com/") + c.name;
    auto cf = CacheFile::Open(Path());
    ASSERT_TRUE(cf->IsOpen());
    cf->SetETagWithHash(url, TestHash(), "abc", c.time);
    EtagWithHash want{TestHash(), "abc", c.time};
    EXPECT_EQ(cf->GetETagWithHash(url), want);  // from the queue
    // Commits the record and releases the file for the two opens that follow.
    cf->Close();
    EXPECT_EQ(RawValue(Path(), Bucket::ETag, url), head + c.timestamp);
    EXPECT_EQ(CacheFile::Open(Path())->GetETagWithHash(url), want);  // from the file
  }
}

TEST_F(CacheFileTest, ETagStringLengthForms) {
  // Lengths on both sides of each point where the MessagePack string header changes its form.
  for (std::size_t n : {31u, 32u, 255u, 256u, 65535u, 65536u}) {
    EtagWithHash r{TestHash(), std::string(n, 'e'), Clock::time_point(seconds(5))};
    std::string enc = EncodeEtagWithHash(r);
    // Offset 29, the header of the ETag value. The 18 is a two-byte binary header and the 16 bytes
    // of the hash.
    std::size_t at = 1 + 5 + 18 + 5;  // map, "Hash" key and value, "ETag" key
    unsigned char tag = static_cast<unsigned char>(enc[at]);
    // Short strings carry their length in the tag, so 31 gives 0xBF; from 32 on the tag only tells
    // how many length bytes follow.
    unsigned char want = n < 32 ? 0xA0 + n : n < 256 ? 0xD9 : n < 65536 ? 0xDA : 0xDB;
    EXPECT_EQ(tag, want) << n;
    EXPECT_EQ(DecodeEtagWithHash(enc), r) << n;
  }
}

TEST_F(CacheFileTest, BrokenETagRecordKeepsWhatDecoded) {
  const EtagWithHash full{TestHash(), "abc", Clock::time_point(seconds(1704067200))};
  const std::string enc = EncodeEtagWithHash(full);
  // The hash is complete at byte 24 and the ETag at 33. The whole record has 44 bytes, so cuts
  // from 33 to 43 keep both but no time.
  const std::size_t afterHash = 1 + 5 + 18, afterETag = afterHash + 5 + 4;
  // Every cut keeps exactly the fields that were complete before it.
  for (std::size_t cut = 0; cut <= enc.size(); ++cut) {
    EtagWithHash got = DecodeEtagWithHash(std::string_view(enc).substr(0, cut));
    EtagWithHash want;
    if (cut >= afterHash) want.Hash = full.Hash;
    if (cut >= afterETag) want.ETag = full.ETag;
    if (cut == enc.size()) want.Time = full.Time;
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
  // In each row `want` holds what was decoded before the reader stopped. The unknown key does not
  // stop it: its nested map and array are passed over and the ETag behind them is still read.
  struct Case {
    const char* name;
    std::string bytes;
    EtagWithHash want;
  } cases[] = {
      {"not a map", Bytes({0xA3}) + "abc", {}},
      {"hash of 15 bytes stops before ETag",
       Bytes({0x82, 0xA4}) + "Hash" + Bytes({0xC4, 0x0F}) + std::string(15, 'h') + Bytes({0xA4}) +
           "ETag" + Bytes({0xA1}) + "x",
       {}},
      {"unknown nested key skipped",
       Bytes({0x82, 0xA1}) + "X" + Bytes({0x81, 0xA1, 'k', 0x92, 0x01, 0xC0}) + Bytes({0xA4}) +
           "ETag" + Bytes({0xA1}) + "x",
       {utils::HashType(), "x", {}}},
      {"time of the wrong extension type",
       Bytes({0x82, 0xA4}) + "ETag" + Bytes({0xA1}) + "x" + Bytes({0xA4}) + "Time" +
           Bytes({0xD6, 0x01, 0, 0, 0, 1}),
       {utils::HashType(), "x", {}}},
      {"time beyond the clock's range",
       Bytes({0x81, 0xA4}) + "Time" +
           Bytes({0xC7, 0x0C, 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       {}},
      {"deep nesting refused", Bytes({0x81, 0xA1, 'X'}) + std::string(100000, '\x91'), {}},
  };
  // The row with 100000 nested arrays has to return at the depth limit instead of exhausting the
  // stack.
  for (const auto& c : cases) EXPECT_EQ(DecodeEtagWithHash(c.bytes), c.want) << c.name;
}

TEST_F(CacheFileTest, MissingEntriesReadAsZero) {
  auto cf = CacheFile::Open(Path());
  EXPECT_EQ(cf->GetETagWithHash("https://nothing"), EtagWithHash{});
  EXPECT_EQ(cf->GetSubscriptionInfo("none"), "");
  cf->SetSubscriptionInfo("sub", "upload=1; total=2");
  EXPECT_EQ(cf->GetSubscriptionInfo("sub"), "upload=1; total=2");
}

TEST_F(CacheFileTest, TextFileIsReplacedByNewStore) {
  // A very short file and a longer one must both be recognised as damaged, not merely fail to
  // open.
  for (std::size_t size : {20u, 8192u}) {
    std::filesystem::remove(Path());
    std::ofstream(Path()) << std::string(size, 'x');
    LogCapture logs;
    auto cf = CacheFile::Open(Path());
    ASSERT_TRUE(cf->IsOpen()) << size;
    EXPECT_THAT(logs.Lines(log::LogLevel::Info),
                ::testing::Contains("[CacheFile] remove invalid cache file and create new one"));
    // Writing, closing and reading again shows that the replacement is a working store on disk.
    cf->SetSubscriptionInfo("p", "total=1");
    cf->Close();
    EXPECT_EQ(CacheFile::Open(Path())->GetSubscriptionInfo("p"), "total=1");
  }
}

// With the umask cleared, the mode bits are exactly those asked for at creation, so 0600 must come
// from the store itself. The lock file beside the cache is held to the same rule.
TEST_F(CacheFileTest, FilesAreCreatedPrivate) {
  ::umask(0);
  CacheFile::Open(Path())->Close();
  ::umask(022);
  for (const std::string& f : {Path(), Path() + "-lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// Two pipes keep the processes in step: the child reports its lock through `ready` and holds it
// until the parent closes `release`.
TEST_F(CacheFileTest, FileLockedByAnotherProcess) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs none of the parent's cleanup, such as removing the
  // temporary directory.
  if (child == 0) {
    ::close(release[1]);
    ::close(ready[0]);
    int fd = ::open(Path().c_str(), O_RDWR | O_CREAT, 0600);
    char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // Blocks until the child has answered, so the open below is sure to meet a held lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto cf = CacheFile::Open(Path());
  auto took = std::chrono::steady_clock::now() - start;
  ::close(release[1]);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);

  EXPECT_FALSE(cf->IsOpen());
  // The open waits about a second for the lock before it gives up; the bounds leave room for
  // scheduling.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LE(took, std::chrono::milliseconds(2000));
  EXPECT_THAT(logs.Lines(log::LogLevel::Warning),
              ::testing::ElementsAre("[CacheFile] can't open cache file: timeout"));
  // Without a store the writes vanish and the reads find nothing, yet the flush still reports
  // success.
  cf->SetSubscriptionInfo("p", "total=1");
  EXPECT_EQ(cf->GetSubscriptionInfo("p"), "");
  FakeIpStore fake(cf);
  fake.PutByHost("a.com", *netip::Addr::Parse("198.18.0.4"));
  EXPECT_EQ(fake.GetByHost("a.com"), std::nullopt);
  EXPECT_TRUE(fake.FlushFakeIP());
}

TEST_F(CacheFileTest, SelectedFollowsTheSwitch) {
  auto cf = CacheFile::Open(Path());
  cf->SetSelected("Proxy", "hk-1");
  cf->SetSelected("Fixed", "");  // a cleared fixed selection
  // The switch is process-wide, so it is turned on again before other tests can see it.
  StoreSelected = false;
  cf->SetSelected("Other", "jp-1");
  StoreSelected = true;
  cf->Close();
  EXPECT_EQ(RawValue(Path(), Bucket::Selected, "Proxy"), "hk-1");
  // A cleared selection is stored as an empty value, which differs from a group never recorded.
  EXPECT_EQ(RawValue(Path(), Bucket::Selected, "Fixed"), "");
  EXPECT_EQ(RawValue(Path(), Bucket::Selected, "Other"), std::nullopt);
}

TEST_F(CacheFileTest, FakeIpEntries) {
  auto cf = CacheFile::Open(Path());
  FakeIpStore fake(cf);
  const auto v4 = *netip::Addr::Parse("198.18.0.4");
  const auto mapped = *netip::Addr::Parse("::ffff:198.18.0.5");
  fake.PutByHost("a.com", v4);
  fake.PutByIP(v4, "a.com");
  fake.PutByHost("m.com", mapped);
  // These state keys share the bucket and key space with the hosts, so the flush below must remove
  // them too.
  fake.PutByHost("key-offset-fake-ip", v4);
  fake.PutByHost("key-cycle-fake-ip", v4);
  EXPECT_EQ(fake.GetByHost("a.com"), v4);
  EXPECT_EQ(fake.GetByHost("m.com"), mapped);  // stays IPv6
  EXPECT_EQ(fake.GetByIP(v4), "a.com");
  cf->Close();
  EXPECT_EQ(RawValue(Path(), Bucket::FakeIP, "a.com"), Bytes({198, 18, 0, 4}));
  EXPECT_EQ(RawValue(Path(), Bucket::FakeIP, "m.com")->size(), 16u);
  EXPECT_EQ(RawValue(Path(), Bucket::FakeIP, Bytes({198, 18, 0, 4})), "a.com");

  cf = CacheFile::Open(Path());
  FakeIpStore again(cf);
  again.DelByIP(v4);
  EXPECT_EQ(again.GetByIP(v4), std::nullopt);
  EXPECT_EQ(again.GetByHost("a.com"), std::nullopt);
  // Deleting one pair leaves other hosts alone.
  EXPECT_EQ(again.GetByHost("m.com"), mapped);
  ASSERT_TRUE(again.FlushFakeIP());
  for (const char* key : {"m.com", "key-offset-fake-ip", "key-cycle-fake-ip"})
    EXPECT_EQ(again.GetByHost(key), std::nullopt) << key;
  cf->Close();
  EXPECT_EQ(RawValue(Path(), Bucket::FakeIP, "key-offset-fake-ip"), std::nullopt);
}

TEST_F(CacheFileTest, HostValueOfOtherLengthIsNotFound) {
  // Written through the store directly, because PutByHost can only produce values of 0, 4 or 16
  // bytes.
  auto store = Store::Open(Path());
  ASSERT_TRUE(store);
  for (std::string v : {std::string(), std::string(3, 'x'), std::string(5, 'x'),
                        std::string(15, 'x'), std::string(17, 'x')})
    (*store)->Put(Bucket::FakeIP, "len" + std::to_string(v.size()), v);
  // Closes the store so that the cache file can open the same path.
  store->reset();
  auto cf = CacheFile::Open(Path());
  FakeIpStore fake(cf);
  for (int n : {0, 3, 5, 15, 17})
    EXPECT_EQ(fake.GetByHost("len" + std::to_string(n)), std::nullopt) << n;
  // The invalid address is written as an empty value, which reads as not found.
  fake.PutByHost("zero", netip::Addr());
  EXPECT_EQ(fake.GetByHost("zero"), std::nullopt);
}

TEST_F(CacheFileTest, ProcessWideCacheOpensInHome) {
  std::string before = constant::HomeDir();
  constant::SetHomeDir(dir_.path());
  // Cleared after the home directory is set, so the next Cache() opens inside the temporary
  // directory.
  SetCache(nullptr);
  auto c = Cache();
  EXPECT_TRUE(c->IsOpen());
  EXPECT_EQ(Cache(), c);
  EXPECT_TRUE(std::filesystem::exists(Path()));
  // Keeps later tests from using a cache in this directory. The file itself stays open until `c`
  // goes out of scope.
  SetCache(nullptr);
  constant::SetHomeDir(before);
}

}  // namespace
}  // namespace veyra::component::profile::cachefile
