/*
 * Exercises downloads, safe file writes and the fetcher against a local nginx and real files in
 * temporary folders. The download tests share one server, but each has a folder and a query string
 * of its own, so its requests can be picked out of the common access log. Coroutines are run to
 * their end by a blocking call. Pulls and file watches go on in background tasks, so the fetcher
 * tests wait for their log lines before they look at the results.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "engine/common/runtime/sync.h"
#include "engine/constant/path.h"
#include "engine/component/profile/cachefile/cache_file.h"
#include "engine/component/resource/etag.h"
#include "engine/component/resource/fetcher.h"
#include "engine/component/resource/vehicle.h"
#include "engine/log/log.h"
#include "tests/support/nginx.h"

namespace veyra::component::resource {
namespace {

namespace fs = std::filesystem;
using constant::Task;
using constant::provider::VehicleContent;
using namespace std::chrono_literals;

// Locked because a fetcher's pull loop can reach the store from a runtime thread while the test
// thread reads it.
class MemoryETags final : public ETagStore {
 public:
  EtagWithHash GetETagWithHash(const std::string& url) override {
    std::lock_guard lock(mu_);
    // The count comes first because operator[] alone would insert an empty record on a miss and
    // spoil Size().
    return m_.count(url) ? m_[url] : EtagWithHash{};
  }
  void SetETagWithHash(const std::string& url, const EtagWithHash& r) override {
    std::lock_guard lock(mu_);
    m_[url] = r;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return m_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, EtagWithHash> m_;
};

// Printed log lines, awaited by content.
class Lines {
 public:
  // Debug level is needed because the unchanged-content line is logged there. The sink captures
  // this, so the destructor has to detach it before the lines go away.
  Lines() {
    log::SetLevel(log::LogLevel::Debug);
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      all_.emplace_back(l);
      cv_.notify_all();
    });
  }
  ~Lines() {
    log::SetOutput(nullptr);
    log::SetLevel(log::LogLevel::Info);
  }
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    return CountLocked(part);
  }
  // Whether `n` lines holding `part` came within a few seconds.
  bool WaitFor(std::string_view part, int n) {
    std::unique_lock lock(mu_);
    // The predicate is also tested before the first wait, so lines that came earlier count.
    return cv_.wait_for(lock, 10s, [&] { return CountLocked(part) >= n; });
  }

 private:
  int CountLocked(std::string_view part) {
    int n = 0;
    // A line adds one at most, however often it holds the part.
    for (const auto& l : all_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

Result<VehicleContent> Read(constant::provider::Vehicle& v, const utils::HashType& prev) {
  return runtime::RunSync(v.Read(context::Context::Background(), prev));
}

fs::path TempDir() {
  static int seq = 0;
  // The process id keeps parallel runs apart, the counter keeps folders apart within one run.
  auto d = fs::temp_directory_path() /
           ("veyra-resource-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
  fs::create_directories(d);
  return d;
}

// nginx serving ten bytes with an entity tag, a bare 304 and a log of If-None-Match.
class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx;
    port_ = testing::FreePort();
    nginx_->Write("www/ten", "0123456789");
    // With escape=none the quotes of an entity tag are logged as sent and a missing header is
    // logged as nothing. A first request thus reads "/ten?EntityTagRevalidation|" with an empty
    // tail.
    std::string conf = Sprintf(
        " log_format v escape=none '$request_uri|$http_if_none_match';\n"
        " access_log $DIR/access.log v;\n"
        " server { listen 127.0.0.1:%d; root $DIR/www;\n"
        "  location = /304 { return 304; } }\n",
        port_);
    // A failed start leaves nginx_ null and the reason in why_; SetUp then fails the test in CI
    // and skips it elsewhere.
    if (!nginx_->Start(conf, {{"127.0.0.1", port_}}, why_)) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_) {
      if (testing::InCI()) FAIL() << "nginx cannot start: " << why_;
      GTEST_SKIP() << "nginx cannot start: " << why_;
    }
    store_ = std::make_shared<MemoryETags>();
    SetETagStore(store_);
    SetETag(true);
    dir_ = TempDir();
  }
  // The store and the switch are process-wide, so both go back to their starting state or they
  // would leak into later tests.
  void TearDown() override {
    SetETag(false);
    SetETagStore(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Each test asks with a query of its own, so the shared log tells its requests apart.
  static std::string Tagged(const std::string& path) {
    // nginx leaves the query out when it picks a file or a location, so "/ten?StatusesAndLimits"
    // still serves www/ten.
    return path + "?" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + Tagged(path);
  }
  // Vehicles made here in one test share the same local copy path. A limit of 0 reads the whole
  // body.
  std::shared_ptr<HTTPVehicle> Vehicle(const std::string& path, std::int64_t limit = 0) {
    return NewHTTPVehicle(Url(path), (dir_ / "copy").string(), "", {}, 5s, limit);
  }
  // The If-None-Match of the n-th logged request for `path` (nginx logs after it answers).
  static std::string LoggedValidator(const std::string& path, int n) {
    std::string uri = Tagged(path);
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::stringstream ss(nginx_->Read("access.log"));
      // Counting restarts with each reread of the log, and n starts at 0. The bar in the prefix
      // keeps a longer URI from matching, and seen goes up just for lines that match.
      int seen = 0;
      for (std::string line; std::getline(ss, line);)
        if (line.starts_with(uri + "|") && seen++ == n) return line.substr(uri.size() + 1);
    }
    // Must differ from the empty string, which means the request was logged without a validator.
    return "<not logged>";
  }

  static testing::Nginx* nginx_;
  static std::uint16_t port_;
  static std::string why_;
  std::shared_ptr<MemoryETags> store_;
  fs::path dir_;
};
testing::Nginx* Downloads::nginx_ = nullptr;
std::uint16_t Downloads::port_ = 0;
std::string Downloads::why_;

TEST_F(Downloads, EntityTagRevalidation) {
  auto v = Vehicle("/ten");
  std::vector<int> seen;
  // The hook sees the raw status, which is how the test can tell a 304 from a 200 when both reads
  // succeed.
  v->SetInRead([&](const http::Response& r) { seen.push_back(r.StatusCode()); });
  auto first = Read(*v, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Content, "0123456789");
  EXPECT_EQ(first->Hash, utils::MakeHash("0123456789"));
  // The key is the full URL with its query, so the lookup has to build it the same way as the
  // vehicle's.
  auto kept = store_->GetETagWithHash(Url("/ten"));
  EXPECT_EQ(kept.Hash, first->Hash);
  EXPECT_FALSE(kept.ETag.empty());
  EXPECT_EQ(LoggedValidator("/ten", 0), "");

  auto second = Read(*v, first->Hash);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->Content.has_value());  // no bytes at all, not empty bytes
  EXPECT_EQ(second->Hash, first->Hash);
  // The tag goes out because the hash passed in equals the one kept beside it.
  EXPECT_EQ(LoggedValidator("/ten", 1), kept.ETag);
  EXPECT_EQ(seen, (std::vector<int>{200, 304}));
  // Nothing was written by reading.
  EXPECT_FALSE(fs::exists(dir_ / "copy"));

  // A first download (all-zero hash) asks unconditionally even with a validator kept.
  auto fresh = Read(*v, {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Content, "0123456789");
  EXPECT_EQ(LoggedValidator("/ten", 2), "");
  // A hash other than the validator's asks unconditionally too.
  auto other = Read(*v, utils::MakeHash("x"));
  ASSERT_TRUE(other);
  EXPECT_EQ(LoggedValidator("/ten", 3), "");
}

// The engine's own store: validators kept in cache.db survive the reader that wrote them.
TEST_F(Downloads, CacheFileKeepsTheValidator) {
  std::string home = constant::HomeDir();
  constant::SetHomeDir(dir_.string());
  // The home directory moves first and the current cache is dropped after it, so the cache used
  // from here on belongs to this test's folder.
  profile::cachefile::SetCache(nullptr);
  SetETagStore(CacheFileETagStore());
  auto v = Vehicle("/ten");
  auto first = Read(*v, {});
  ASSERT_TRUE(first) << first.error().Message();
  auto kept = profile::cachefile::Cache()->GetETagWithHash(Url("/ten"));
  EXPECT_EQ(kept.Hash, first->Hash);
  EXPECT_FALSE(kept.ETag.empty());
  auto second = Read(*v, first->Hash);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->Content.has_value());
  EXPECT_EQ(LoggedValidator("/ten", 1), kept.ETag);
  // Closed while its folder still exists, since TearDown removes the folder.
  profile::cachefile::Cache()->Close();
  profile::cachefile::SetCache(nullptr);
  constant::SetHomeDir(home);
}

TEST_F(Downloads, SwitchOffSendsNoValidatorAndKeepsNone) {
  SetETag(false);
  auto v = Vehicle("/ten");
  auto first = Read(*v, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(store_->Size(), 0u);
  // Planted by hand with the matching hash, so the switch is the one thing left that can hold the
  // validator back.
  store_->SetETagWithHash(Url("/ten"), {first->Hash, "\"x\"", {}});
  auto again = Read(*v, first->Hash);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Content, "0123456789");
  EXPECT_EQ(LoggedValidator("/ten", 1), "");
}

TEST_F(Downloads, StatusesAndLimits) {
  std::vector<int> seen;
  auto bare = Vehicle("/304");
  bare->SetInRead([&](const http::Response& r) { seen.push_back(r.StatusCode()); });
  auto r = Read(*bare, {});
  ASSERT_FALSE(r);
  // The request carried no validator, so there is no known content for a 304 to confirm and it is
  // reported as an error.
  EXPECT_EQ(r.error().Message(), "304 Not Modified");
  auto missing = Read(*Vehicle("/none"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "404 Not Found");
  // The hook was set on the first vehicle alone, so the 404 is not recorded.
  EXPECT_EQ(seen, (std::vector<int>{304}));

  auto four = Read(*Vehicle("/ten", 4), {});
  ASSERT_TRUE(four);
  // A limit cuts the body without an error: ten bytes with a limit of 4 give "0123", and the hash
  // covers just those four.
  EXPECT_EQ(four->Content, "0123");
  EXPECT_EQ(four->Hash, utils::MakeHash("0123"));
  auto all = Read(*Vehicle("/ten", 0), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Content, "0123456789");
}

TEST(SafeWrite, NewFilesAndFolders) {
  auto dir = TempDir();
  auto path = (dir / "a" / "b" / "p.yaml").string();
  ASSERT_TRUE(SafeWrite(path, "one"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        // The mask can be read only by setting it, so it is set to 0 and put back at once. A mask
        // of 022 leaves 0755 as it is; 027 gives 0750.
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  // The second write goes to a path that exists and must replace its content.
  ASSERT_TRUE(SafeWrite(path, "two"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
  fs::remove_all(dir);
}

TEST(SafeWrite, FailedWriteLeavesTheOldFile) {
  auto dir = TempDir();
  auto path = (dir / "p.yaml").string();
  std::string old(1000, 'o');
  ASSERT_TRUE(SafeWrite(path, old));
  // The size limit binds a whole process, so it is set in a child and the test process stays
  // unlimited.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal would kill the child at the limit; when it is ignored, the write
    // returns an error instead.
    signal(SIGXFSZ, SIG_IGN);
    // Files stop growing at 512 bytes, so the 4096-byte write below fails partway through.
    rlimit lim{512, 512};
    setrlimit(RLIMIT_FSIZE, &lim);
    FileVehicle v(path);
    auto w = v.Write(std::string(4096, 'n'));
    // _exit skips the exit handlers and stream buffers inherited from the parent. Code 3 reports
    // the expected failure, 0 a write that went through.
    _exit(w ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the write failed
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
  // A single entry shows that the failed write left no temporary file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

using TextFetcher = Fetcher<std::string>;
// Text that starts with "bad" gives a parse failure on demand; anything else, even empty text, is
// accepted.
Result<std::string> ParseText(std::string_view b) {
  if (b.starts_with("bad")) return Unexpected(Error::New("bad content"));
  return std::string(b);
}

TEST_F(Downloads, StaleCopyForcesARefreshAndASecondPull) {
  Lines lines;
  auto path = dir_ / "copy";
  std::ofstream(path) << "old";
  // Two hours of age against the one-hour interval below makes the copy stale.
  auto past = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 2h);
  utimbuf times{past, past};
  ::utime(path.c_str(), &times);
  std::vector<std::string> updates;
  std::mutex mu;
  auto f = NewFetcher<std::string>("p", 1h, Vehicle("/ten"), ParseText, [&](const std::string& c) {
    std::lock_guard lock(mu);
    updates.push_back(c);
  });
  auto first = runtime::RunSync(f->Initial());
  ASSERT_TRUE(first) << first.error().Message();
  // The stale copy is returned straight away; the refresh runs in the pull loop.
  EXPECT_EQ(*first, "old");
  // The forced refresh logs new content, then the pull that follows at once finds the same bytes,
  // which makes two lines.
  EXPECT_TRUE(lines.WaitFor("[Provider] p's content", 2));
  f->Close();
  EXPECT_EQ(lines.Count("[Provider] p not updated for a long time, force refresh"), 1);
  EXPECT_EQ(lines.Count("[Provider] p's content update"), 1);
  EXPECT_EQ(lines.Count("[Provider] p's content doesn't change"), 1);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123456789");
  std::lock_guard lock(mu);
  // The unchanged second pull does not reach the update function, so there are two entries and not
  // three.
  EXPECT_EQ(updates, (std::vector<std::string>{"old", "0123456789"}));
}

TEST_F(Downloads, FreshCopyNoDownloadAndClosedFetcherFails) {
  auto path = dir_ / "copy";
  std::ofstream(path) << "local";
  // The copy was written a moment ago, so no refresh is forced and the first timed pull is almost
  // an hour away.
  auto f = NewFetcher<std::string>("p", 1h, Vehicle("/ten"), ParseText);
  auto first = runtime::RunSync(f->Initial());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "local");
  // A download would have kept a validator.
  EXPECT_EQ(store_->Size(), 0u);
  f->Close();
  // Close cancelled the context that Update hands to the vehicle, so the read fails instead of
  // downloading.
  auto after = runtime::RunSync(f->Update());
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().Message().find("context canceled"), std::string::npos)
      << after.error().Message();
}

TEST(FileFetcher, SideUpdateThenWatchedEdits) {
  Lines lines;
  auto dir = TempDir();
  auto path = (dir / "p.txt").string();
  std::ofstream(path) << "one";
  std::mutex mu;
  std::vector<std::string> updates;
  // The interval of 0 has no effect here: for a file vehicle StartPullLoop starts the watch and
  // returns before it looks at the interval.
  auto f =
      NewFetcher<std::string>("p", 0s, NewFileVehicle(path), ParseText, [&](const std::string& c) {
        std::lock_guard lock(mu);
        updates.push_back(c);
      });
  ASSERT_EQ(*runtime::RunSync(f->Initial()), "one");

  // Known bytes change nothing; bad bytes are refused and leave the file.
  auto same = runtime::RunSync(f->SideUpdate("one"));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Same);
  EXPECT_FALSE(runtime::RunSync(f->SideUpdate("bad bytes")));

  auto side = runtime::RunSync(f->SideUpdate("two"));
  ASSERT_TRUE(side) << side.error().Message();
  EXPECT_FALSE(side->Same);
  // The watch sees the replaced file and finds the bytes in force.
  EXPECT_TRUE(lines.WaitFor("[Provider] p's content doesn't change", 1));
  // SideUpdate itself logs nothing; these lines come from LoggedUpdate, which the watch and the
  // pull loop run.
  EXPECT_EQ(lines.Count("[Provider] p's content update"), 0);

  std::ofstream(path, std::ios::trunc) << "three";
  EXPECT_TRUE(lines.WaitFor("[Provider] p's content update", 1));
  f->Close();
  std::lock_guard lock(mu);
  // "two" appears once: SideUpdate had already stored its hash, so the watch's own read of it did
  // not call the update function again.
  EXPECT_EQ(updates, (std::vector<std::string>{"one", "two", "three"}));
  fs::remove_all(dir);
}

TEST(FileFetcher, NoFileAndNoSource) {
  auto f = NewFetcher<std::string>("p", 0s, NewFileVehicle("/nonexistent/p.txt"), ParseText);
  // With no file to stat, Initial goes on to Update, and the vehicle's read error comes back as
  // the result.
  auto r = runtime::RunSync(f->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open /nonexistent/p.txt: no such file or directory");
  // Nothing was loaded, so the update time is still the clock's epoch.
  EXPECT_EQ(f->UpdatedAt(), std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace veyra::component::resource
