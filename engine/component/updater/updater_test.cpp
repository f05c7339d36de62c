/*
 * Runs the updates of geodata files, the web UI folder and the engine's executable from end to end
 * against a local nginx that speaks TLS. A suite starts one server and registers its certificate;
 * a test then puts files below www/, points the settings at them, runs the coroutine to its end
 * and compares error texts, file contents, inodes and the access log. The URLs, geodata switches,
 * entity tag store and CoreSettings are process-wide, so the fixtures reset most of them around
 * each test, and a test sets the URLs it depends on. Archives, gzip packages and checksum files
 * are built in memory.
 */
#include "engine/component/updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>

#include "engine/common/crypto/kdf.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/file.h"
#include "engine/component/ca/ca.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/resource/etag.h"
#include "engine/component/updater/core.h"
#include "tests/support/geo_fixtures.h"
#include "tests/support/mmdb_writer.h"

namespace veyra::component::updater {
namespace {

namespace fs = std::filesystem;
using constant::Task;
using Domain = geodata::router::Domain;
using testing::LogRecorder;
using testing::TempHome;
using Level = log::LogLevel;

// Success becomes the empty string, so a check against "" prints the real message when an update
// fails unexpectedly.
std::string ErrorOf(Result<> r) { return r ? std::string() : r.error().Message(); }

// Blocks the test thread until the coroutine has finished, so the checks after it see the final
// state on disk.
Result<> Await(Task<Result<>> t) { return runtime::RunSync(std::move(t)); }

std::string Country(const std::string& code) {
  namespace w = testing::mmdbw;
  w::Writer wr("GeoLite2-Country");
  wr.Insert(w::V4(1, 0, 0, 0), 24, w::Map({{"country", w::Map({{"iso_code", w::Str(code)}})}}));
  return wr.Bytes();
}

std::string ASNDatabase() {
  namespace w = testing::mmdbw;
  w::Writer wr("GeoLite2-ASN");
  wr.Insert(w::V4(1, 0, 0, 0), 24,
            w::Map({{"autonomous_system_number", w::U32(13335)},
                    {"autonomous_system_organization", w::Str("Example")}}));
  return wr.Bytes();
}

// A Full rule matches just the domain itself, which lets a test tell a matcher built from one file
// from a matcher built from another.
std::string Sites(const std::string& domain) {
  return testing::SiteFile({testing::SiteEntry("cn", {{Domain::Full, domain}})});
}

std::string IPs() {
  return testing::IPFile({testing::IPEntry("cn", {{testing::Bytes4(1, 2, 0, 0), 16}})});
}

// nginx serves this with status 200, so the transfer itself succeeds and only a check of the
// content can reject it.
const std::string kHTML = "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>\n";

// Moving a new file into place changes the inode, while writing into the old file keeps it; the
// tests use this to tell replaced from untouched. 0 means the file can't be read by stat.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The marker text differs from the fixtures' contents, so an unreadable file fails a comparison
// instead of passing for an empty one.
std::string Slurp(const fs::path& p) {
  auto r = utils::ReadFile(p.string());
  return r ? *r : std::string("<missing>");
}

// ---- archives made by the tests ----

struct Entry {
  std::string name;
  std::string data;
  int type = AE_IFREG;  // AE_IFDIR, AE_IFLNK (data is the target)
};

// Builds a zip, or a gzip-compressed tar when zip is false, wholly in memory and with the entries
// in the given order. Names are written as they are, so a test can pack paths such as
// "../config.yaml".
std::string MakeArchive(bool zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
    // Stored entries keep their bytes verbatim, so a test can find an entry's text inside the
    // archive and damage it.
    archive_write_set_options(a, "zip:compression=store");
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // libarchive's memory writer doesn't grow the buffer, so the finished archive has to fit in 4
  // MiB. The largest one, 100001 equal tar headers of 512 bytes, is about 51 MB raw but shrinks
  // far below that under gzip.
  std::vector<char> buf(4 << 20);
  std::size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, static_cast<unsigned>(e.type));
    // Files and links get the setuid bit on purpose: unpacking has to drop it, turning 04755 into
    // 0755.
    archive_entry_set_perm(en, e.type == AE_IFDIR ? 0755 : 04755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.data.c_str());
    // The size has to be in the header before the data is written, since a tar header comes first
    // and libarchive takes no more data than it announces.
    if (e.type == AE_IFREG) archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing flushes the compressor and the end-of-archive records, so used holds the full length
  // only from here on.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// ---- nginx over TLS ----

class InMemoryETags : public resource::ETagStore {
 public:
  // An unknown URL yields an empty record instead of an error. Both methods take the mutex, so
  // downloads on different threads can share one store.
  resource::EtagWithHash GetETagWithHash(const std::string& url) override {
    std::lock_guard lock(mu_);
    auto it = m_.find(url);
    return it == m_.end() ? resource::EtagWithHash{} : it->second;
  }
  void SetETagWithHash(const std::string& url, const resource::EtagWithHash& r) override {
    std::lock_guard lock(mu_);
    m_[url] = r;
  }

 private:
  std::mutex mu_;
  std::map<std::string, resource::EtagWithHash> m_;
};

// The server and its port are static and shared by the suite, while home_ belongs to one test. The
// access log grows over the whole suite, so tests that count requests use paths of their own, such
// as "etag/" or "mode/". Core derives from this class and, being a suite of its own, runs the
// suite set-up and tear-down again with a new server.
class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx;
    port_ = testing::FreePort();
    std::string conf = Sprintf(
        " access_log $DIR/access.log;\n"
        " server { listen 127.0.0.1:%d ssl; ssl_certificate $DIR/cert.pem;\n"
        "  ssl_certificate_key $DIR/key.pem; root $DIR/www; }\n",
        port_);
    // A failed start leaves nginx_ null and the reason in why_; SetUp reads both, because the
    // decision to skip or fail is made per test.
    if (!nginx_->Start(conf, {{"127.0.0.1", port_}}, why_)) {
      delete nginx_;
      nginx_ = nullptr;
      return;
    }
    ASSERT_TRUE(ca::AddCertificate(nginx_->CertPEM()).has_value());
  }
  static void TearDownTestSuite() {
    ca::ResetCertificate();
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_) {
      // In CI this is a failure, since a skip would let the run pass with none of these tests
      // executed.
      if (testing::InCI()) FAIL() << "nginx cannot start: " << why_;
      GTEST_SKIP() << "nginx cannot start: " << why_;
    }
    // The switches decide what UpdateGeoDatabases fetches. They start off, so a test turns on just
    // the kinds it is about.
    geodata::GeoIpEnable = false;
    geodata::ASNEnable = false;
    geodata::GeoSiteEnable = false;
    geodata::SetGeodataMode(false);
    geodata::SetLoader("memconservative");
  }
  void TearDown() override {
    // Loaded matchers and database readers live on after the home folder they came from, so they
    // are dropped here; otherwise the next test could see this one's data.
    geodata::SetGeodataMode(false);
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    resource::SetETag(false);
    resource::SetETagStore(nullptr);
  }
  // A file below www/ (folders made).
  static void Serve(const std::string& name, const std::string& bytes) {
    fs::create_directories((nginx_->Dir() / "www" / name).parent_path());
    nginx_->Write("www/" + name, bytes);
  }
  static std::string Url(const std::string& name) {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // Requests for the path nginx logged, with their status ("GET /x HTTP/1.1" 304).
  static int Requests(const std::string& path, const std::string& status = "") {
    // The needle spans from "GET /" to the closing quote of the request, so a path has to match
    // whole: "geo/site.dat" doesn't count a request for "geo/site.dat.bak". With a status it ends
    // in, for example, HTTP/1.1" 304.
    std::string needle = "GET /" + path + " HTTP/1.1\"" + (status.empty() ? "" : " " + status);
    return testing::Count(nginx_->Read("access.log"), needle);
  }
  // nginx writes its log line after the answer: wait for it briefly.
  static void WaitRequests(const std::string& path, int n) {
    // Gives up after 300 waits of 10 ms, about 3 seconds, without reporting it; the check on the
    // count that follows shows the shortfall.
    for (int i = 0; i < 300 && Requests(path) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  TempHome home_;
  static testing::Nginx* nginx_;
  static std::uint16_t port_;
  static std::string why_;
};
testing::Nginx* Updater::nginx_ = nullptr;
std::uint16_t Updater::port_ = 0;
std::string Updater::why_;

// ---- geo data, the bridge's entry ----

TEST_F(Updater, MMDBWithPathSwapsTheFileUnderAnOpenReader) {
  const fs::path path = home_ / "Country.mmdb";
  testing::WriteFile(path, Country("US"));
  // Makes the engine let go of a database loaded earlier, so that IPInstance reads the file just
  // written.
  mmdb::ReloadIP();
  auto before = mmdb::IPInstance();
  ASSERT_TRUE(before->Available());
  const std::uint8_t ip[4] = {1, 0, 0, 1};
  ASSERT_EQ(before->LookupCode(ip), std::vector<std::string>{"us"});
  const ino_t inode = Inode(path);

  Serve("geo/country.mmdb", Country("JP"));
  geodata::SetMmdbUrl(Url("geo/country.mmdb"));
  ASSERT_EQ(ErrorOf(Await(UpdateMMDBWithPath(path.string()))), "");
  // A different inode shows that a new file took the old one's place. The old number can't be
  // reused meanwhile, because before still maps that file.
  EXPECT_NE(Inode(path), inode);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new file has to be readable by other users too; a private temporary file moved into place
  // unchanged would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The reader opened before still maps the old file; the engine now reads the new one.
  EXPECT_EQ(before->LookupCode(ip), std::vector<std::string>{"us"});
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(ip), std::vector<std::string>{"jp"});
}

// A new list file replaces the old one; matchers already built from it stay in use.
TEST_F(Updater, ListWithPathKeepsLoadedMatchers) {
  const fs::path path = home_ / "GeoSite.dat";
  testing::WriteFile(path, Sites("old.cn.test"));
  // Loading also puts the matcher in the cache under "cn", where the lookup after the update has
  // to find it.
  auto before = geodata::LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(before.has_value());
  Serve("geo/new-site.dat", Sites("new.cn.test"));
  geodata::SetGeoSiteUrl(Url("geo/new-site.dat"));
  ASSERT_EQ(ErrorOf(Await(UpdateGeoSiteWithPath(path.string()))), "");
  EXPECT_EQ(Slurp(path), Sites("new.cn.test"));
  auto cached = geodata::CachedGeoSiteMatcher("cn");
  ASSERT_NE(cached, nullptr);
  // The new file lists only new.cn.test, so a matcher rebuilt from it would answer false here.
  EXPECT_TRUE(cached->ApplyDomain("old.cn.test"));
}

// A bad download or a missing folder fails with the kind's text and leaves the file in force.
TEST_F(Updater, WithPathFailuresLeaveTheFile) {
  Serve("geo/page.html", kHTML);
  Serve("geo/site.dat", Sites("a.cn.test"));
  Serve("geo/ip.dat", IPs());
  Serve("geo/asn.mmdb", ASNDatabase());
  // good is a file that passes the content check of this kind, inForce is what stands on disk
  // before the update, and name is both the word in the error texts and the stem of the local
  // file.
  struct Case {
    std::function<void(std::string)> setUrl;
    std::function<Task<Result<>>(std::string)> update;
    std::string good, name, inForce;
  };
  // The MMDB row takes the ASN database as its good file: the content check accepts it although
  // its type isn't a country database, so the row still gets as far as saving.
  const std::vector<Case> cases = {
      {geodata::SetMmdbUrl, UpdateMMDBWithPath, "geo/asn.mmdb", "MMDB", Country("US")},
      {geodata::SetASNUrl, UpdateASNWithPath, "geo/asn.mmdb", "ASN", ASNDatabase()},
      {geodata::SetGeoIpUrl, UpdateGeoIpWithPath, "geo/ip.dat", "GeoIP", IPs()},
      {geodata::SetGeoSiteUrl, UpdateGeoSiteWithPath, "geo/site.dat", "GeoSite", Sites("old")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home_ / (c.name + ".file");
    testing::WriteFile(path, c.inForce);
    c.setUrl(Url("geo/page.html"));
    std::string err = ErrorOf(Await(c.update(path.string())));
    EXPECT_TRUE(err.starts_with("invalid " + c.name + " database file: ")) << err;
    EXPECT_EQ(Slurp(path), c.inForce);

    // Download and content check succeed now, so saving is the only step left to fail. The update
    // must not create the folder to get round that.
    c.setUrl(Url(c.good));
    err = ErrorOf(Await(c.update((home_ / "no-such-folder" / "x").string())));
    EXPECT_TRUE(err.starts_with("can't save " + c.name + " database file: ")) << err;
    EXPECT_FALSE(fs::exists(home_ / "no-such-folder"));

    // Nothing is expected to listen on port 1, so the connection is refused and the error comes
    // from the download step.
    c.setUrl("https://127.0.0.1:1/none");
    err = ErrorOf(Await(c.update(path.string())));
    EXPECT_TRUE(err.starts_with("can't download " + c.name + " database file: ")) << err;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_.Dir())) left.push_back(e.path().filename());
  // The home folder held nothing before the loop, so exactly the four .file entries, one per case,
  // may remain.
  EXPECT_EQ(left.size(), 4u) << "temporary files left";
}

// ---- geo data, the controller's entry ----

TEST_F(Updater, GeoDatabasesNothingInUseDownloadsNothing) {
  // All four settings point at one path, so a single count covers every kind. SetUp has turned the
  // switches off and nothing turns them on here.
  for (auto set :
       {geodata::SetMmdbUrl, geodata::SetASNUrl, geodata::SetGeoIpUrl, geodata::SetGeoSiteUrl})
    set(Url("unused/file"));
  EXPECT_EQ(ErrorOf(Await(UpdateGeoDatabases())), "");
  Serve("unused/after", "x");
  // The lambda drops the downloaded bytes and passes on only the error, because Await takes a task
  // without a value.
  ASSERT_EQ(ErrorOf(Await([]() -> Task<Result<>> {
              auto r = co_await downloadForBytes(Url("unused/after"));
              if (!r) co_return Unexpected(r.error());
              co_return Result<>{};
            }())),
            "");
  WaitRequests("unused/after", 1);  // nginx logs in order: a request before it shows by now
  EXPECT_EQ(Requests("unused/file"), 0);
}

// A second run while the first waits on its download is refused; the first one's end lowers
// the flag.
TEST_F(Updater, GeoDatabasesOverlapIsRefused) {
  // The test listens here itself instead of using nginx: a connection that is accepted but not
  // answered holds the first run in its download for as long as needed. The port is left at 0, so
  // the kernel picks a free one, which getsockname reads back.
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  geodata::GeoSiteEnable = true;
  geodata::SetGeoSiteUrl("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/site.dat");

  LogRecorder logs;
  // Runs on the runtime's executor while this thread goes on; the result is collected through the
  // future further down.
  auto first = boost::asio::co_spawn(boost::asio::make_strand(runtime::DefaultExecutor()),
                                     UpdateGeoDatabases(), boost::asio::use_future);
  pollfd p{ls, POLLIN, 0};
  // A pending connection proves that the first run is already downloading. Without this wait the
  // second run could start first, and it would be the one that hangs.
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the first run never connected";
  int conn = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(ErrorOf(Await(UpdateGeoDatabases())), "GEO database is updating, skip");
  ::close(conn);
  ::close(ls);
  // Closing the connection unanswered makes the first download fail. get() waits for that run to
  // end, so the run further down can't be refused because of it.
  std::string err = ErrorOf(first.get());
  EXPECT_TRUE(err.starts_with("can't download GeoSite database file: ")) << err;
  EXPECT_TRUE(logs.HasPrefix(Level::Error, "[GEO] update GEO database error: can't download"));

  // A run that now succeeds shows that the flag is lowered after a failure as well.
  Serve("geo/site.dat", Sites("a.cn.test"));
  geodata::SetGeoSiteUrl(Url("geo/site.dat"));
  EXPECT_EQ(ErrorOf(Await(UpdateGeoDatabases())), "");
  EXPECT_EQ(Slurp(home_ / "GeoSite.dat"), Sites("a.cn.test"));
}

// Both URLs lead to valid files, so only the mode decides: with geodata mode on, GeoIP comes from
// the list file and the country database isn't requested.
TEST_F(Updater, GeoDatabasesGeodataModeTakesTheList) {
  Serve("mode/ip.dat", IPs());
  Serve("mode/country.mmdb", Country("US"));
  geodata::GeoIpEnable = true;
  geodata::SetGeodataMode(true);
  geodata::SetGeoIpUrl(Url("mode/ip.dat"));
  geodata::SetMmdbUrl(Url("mode/country.mmdb"));
  ASSERT_EQ(ErrorOf(Await(UpdateGeoDatabases())), "");
  EXPECT_EQ(Slurp(home_ / "GeoIP.dat"), IPs());
  WaitRequests("mode/ip.dat", 1);
  EXPECT_EQ(Requests("mode/ip.dat"), 1);
  EXPECT_EQ(Requests("mode/country.mmdb"), 0);
}

// With entity tags, an unchanged file is answered 304 and nothing is written or reloaded.
TEST_F(Updater, GeoDatabasesUnchangedFileIsLeftAlone) {
  Serve("etag/site.dat", Sites("a.cn.test"));
  Serve("etag/asn.mmdb", ASNDatabase());
  // The store keeps what the first run learns about each URL, which is what lets the second run
  // ask whether the file has changed.
  resource::SetETagStore(std::make_shared<InMemoryETags>());
  resource::SetETag(true);
  geodata::GeoSiteEnable = true;
  geodata::ASNEnable = true;
  geodata::SetGeoSiteUrl(Url("etag/site.dat"));
  geodata::SetASNUrl(Url("etag/asn.mmdb"));
  ASSERT_EQ(ErrorOf(Await(UpdateGeoDatabases())), "");
  const fs::path site = home_ / "GeoSite.dat";
  ASSERT_EQ(Slurp(site), Sites("a.cn.test"));
  const ino_t siteInode = Inode(site), asnInode = Inode(constant::ASN());
  ASSERT_NE(asnInode, 0u);
  // Matcher and database are loaded between the two runs, so a cache clear or a reload by the
  // second run would show.
  ASSERT_TRUE(geodata::LoadGeoSiteMatcher("cn").has_value());
  auto asn = mmdb::ASNInstance();

  ASSERT_EQ(ErrorOf(Await(UpdateGeoDatabases())), "");
  WaitRequests("etag/site.dat", 2);
  WaitRequests("etag/asn.mmdb", 2);
  // Each path is requested twice; the first answer carries the file, so exactly one of the two may
  // be a 304.
  EXPECT_EQ(Requests("etag/site.dat", "304"), 1);
  EXPECT_EQ(Requests("etag/asn.mmdb", "304"), 1);
  EXPECT_EQ(Inode(site), siteInode);
  EXPECT_EQ(Inode(constant::ASN()), asnInode);
  EXPECT_NE(geodata::CachedGeoSiteMatcher("cn"), nullptr);  // the cache was not cleared
  EXPECT_EQ(mmdb::ASNInstance(), asn);                      // nor the database reloaded
}

// With geodata mode off, GeoIpEnable selects the MMDB file. The failure has to reach both the
// caller and the log, with the same text.
TEST_F(Updater, GeoDatabasesReportTheFirstFailure) {
  Serve("fail/page.html", kHTML);
  geodata::GeoIpEnable = true;
  geodata::SetMmdbUrl(Url("fail/page.html"));
  LogRecorder logs;
  std::string err = ErrorOf(Await(UpdateGeoDatabases()));
  EXPECT_TRUE(err.starts_with("invalid MMDB database file: ")) << err;
  EXPECT_TRUE(logs.Has(Level::Error, "[GEO] update GEO database error: " + err));
  // This path was not served, so nginx answers 404 and the failure is one of downloading, not of
  // content.
  geodata::SetMmdbUrl(Url("fail/missing.mmdb"));
  EXPECT_EQ(ErrorOf(Await(UpdateGeoDatabases())),
            "can't download MMDB database file: 404 Not Found");
}

// ---- the web UI ----

TEST_F(Updater, NewUiUpdaterFolders) {
  const std::string home = home_.Dir().string();
  struct Case {
    std::string ui, name, path;
    bool autoDownload;
  };
  // The folder is the given UI folder, or "ui" when that is empty, with the name appended if there
  // is one. Automatic download is on as soon as either of the two is given.
  for (const auto& c : std::vector<Case>{{"", "", home + "/ui", false},
                                         {"web", "", home + "/web", true},
                                         {"", "board", home + "/ui/board", true},
                                         {"web", "board", home + "/web/board", true}}) {
    auto u = NewUiUpdater(c.ui, "https://x/ui.zip", c.name);
    EXPECT_EQ(u->Path(), c.path);
    EXPECT_EQ(u->AutoDownload(), c.autoDownload);
    EXPECT_EQ(u->URL(), "https://x/ui.zip");
  }
}

// The UI folder afterwards, as "path" or "path/" for a folder, sorted.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that doesn't exist gives an end iterator and so an empty list
  // instead of an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).generic_string();
    out.push_back(it->is_directory() ? rel + "/" : rel);
  }
  // Directory iteration has no fixed order, so the list is sorted to be comparable with a literal
  // one.
  std::sort(out.begin(), out.end());
  return out;
}

// Lists entries in the home folder whose names start with one of the two prefixes, taken as traces
// of an attempt; an empty list means the update tidied up.
std::vector<std::string> HomeLeftovers(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(home))
    if (e.path().filename().string().starts_with(".ui-update") ||
        e.path().filename().string().starts_with("download"))
      out.push_back(e.path().filename());
  return out;
}

TEST_F(Updater, UIArchivesUnpackIntoTheFolder) {
  struct Case {
    std::string file;
    bool zip;
    std::vector<Entry> entries;
    std::vector<std::string> tree;
  };
  // The rows show when the top folder is dropped. In dist.zip the folder has an entry of its own
  // and holds everything else, so dist/js/app.js becomes js/app.js. In nodirs.zip the folder has
  // no entry, and in flat.zip there are several names at the top, so both keep their paths. In
  // dist.tgz "./dist" and "dist" count as one folder, and the device and the link are left out.
  const std::vector<Case> cases = {
      {"dist.zip",
       true,
       {{"dist/", "", AE_IFDIR}, {"dist/index.html", "new"}, {"dist/js/app.js", "js"}},
       {"index.html", "js/", "js/app.js"}},
      {"flat.zip",
       true,
       {{"index.html", "new"}, {"assets/", "", AE_IFDIR}, {"assets/a.css", "css"}},
       {"assets/", "assets/a.css", "index.html"}},
      {"nodirs.zip", true, {{"dist/index.html", "new"}}, {"dist/", "dist/index.html"}},
      {"dist.tgz",
       false,
       {{"./dist", "", AE_IFDIR},
        {"./dist/index.html", "new"},
        {"dist/dev", "", AE_IFCHR},
        {"dist/link", "/etc/passwd", AE_IFLNK}},
       {"index.html"}},
      // A zip link entry is a file that holds its target.
      {"link.zip",
       true,
       {{"index.html", "new"}, {"up", "../../etc", AE_IFLNK}},
       {"index.html", "up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path ui = home_ / "ui";
    fs::create_directories(ui);
    // This file is in none of the expected trees, so the update has to replace the folder as a
    // whole and not merge into it. From the second case on, the previous case's files must vanish
    // too.
    testing::WriteFile(ui / "old.html", "old");
    Serve("ui/" + c.file, MakeArchive(c.zip, c.entries));
    UIUpdater u(ui.string(), Url("ui/" + c.file), true);
    ASSERT_EQ(ErrorOf(Await(u.DownloadUI())), "");
    EXPECT_EQ(Tree(ui), c.tree);
    EXPECT_EQ(Slurp(ui / (c.file == "nodirs.zip" ? "dist/index.html" : "index.html")), "new");
    EXPECT_TRUE(HomeLeftovers(home_.Dir()).empty());
  }
  // The folder now holds the contents of link.zip, the last case. Its index.html was packed with
  // mode 04755, so 0755 under the mask 07777 shows that the setuid bit is gone.
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "ui" / "index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "only the permission bits are kept";
  EXPECT_EQ(Slurp(home_ / "ui" / "up"), "../../etc");
}

// Every failure leaves the old UI as it was and nothing of the attempt behind.
TEST_F(Updater, UIFailuresKeepTheOldFolder) {
  // The damaged entry comes second, so one file has already been read successfully when the
  // mismatch turns up, and it has to be discarded as well.
  std::string crc = MakeArchive(true, {{"a.html", "first"}, {"b.html", "second entry data"}});
  crc[crc.find("second entry data")] ^= 1;  // the second entry's bytes no longer match its CRC
  struct Case {
    std::string file, bytes, error;
  };
  // The entries that climb out of the folder come after a harmless one, so unpacking has already
  // begun when they are met. The empty bytes of missing.zip mean that nothing is served and a
  // refused port is used instead.
  const std::vector<Case> cases = {
      {"up.zip", MakeArchive(true, {{"index.html", "x"}, {"../config.yaml", "evil"}}),
       "can't extract compressed file: invalid file path: "},
      {"up.tgz", MakeArchive(false, {{"index.html", "x"}, {"../../x", "evil"}}),
       "can't extract compressed file: invalid file path: "},
      {"abs.zip", MakeArchive(true, {{"dist/", "", AE_IFDIR}, {"/../../config.yaml", "evil"}}),
       "can't extract compressed file: invalid file path: "},
      {"page.html", kHTML, "unknown or unsupported file type"},
      {"crc.zip", crc, "can't extract compressed file: "},
      {"missing.zip", "", "can't download file: "},
  };
  // From a folder directly below home, "../config.yaml" resolves to this file, so its content
  // would change from "mine" to "evil" if the path were followed.
  testing::WriteFile(home_ / "config.yaml", "mine");
  // "../../x" would land beside the home folder: whatever is there stays as it was.
  const fs::path escaped = home_.Dir().parent_path() / "x";
  // The time is read with an error code, so a file that doesn't exist gives a fixed value instead
  // of an exception and the pair can still be compared.
  const auto mark = [&] {
    std::error_code ec;
    return std::pair(fs::exists(escaped), fs::last_write_time(escaped, ec));
  };
  const auto before = mark();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path ui = home_ / "ui";
    fs::create_directories(ui);
    testing::WriteFile(ui / "index.html", "old");
    if (!c.bytes.empty()) Serve("bad/" + c.file, c.bytes);
    UIUpdater u(ui.string(),
                c.file == "missing.zip" ? "https://127.0.0.1:1/x" : Url("bad/" + c.file), true);
    std::string err = ErrorOf(Await(u.DownloadUI()));
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    EXPECT_EQ(Tree(ui), std::vector<std::string>{"index.html"});
    EXPECT_EQ(Slurp(ui / "index.html"), "old");
    EXPECT_EQ(Slurp(home_ / "config.yaml"), "mine");
    EXPECT_EQ(mark(), before);
    EXPECT_TRUE(HomeLeftovers(home_.Dir()).empty());
  }
}

TEST_F(Updater, UIBoundsOnEntries) {
  std::vector<Entry> many;
  // The loop includes kMaxEntries itself and so makes one entry too many, 100001 against the
  // 100000 in the message. They all share one name, which shows that entries are counted and not
  // distinct paths.
  for (std::size_t i = 0; i <= kMaxEntries; ++i) many.push_back({"d/", "", AE_IFDIR});
  Serve("ui/many.tgz", MakeArchive(false, many));
  UIUpdater u((home_ / "ui").string(), Url("ui/many.tgz"), true);
  std::string err = ErrorOf(Await(u.DownloadUI()));
  EXPECT_EQ(err, "can't extract compressed file: more than 100000 entries");
  EXPECT_TRUE(HomeLeftovers(home_.Dir()).empty());
}

TEST_F(Updater, AutoDownloadUIOnlyWhenNeeded) {
  Serve("auto/ui.zip", MakeArchive(true, {{"index.html", "new"}}));
  LogRecorder logs;
  // Neither "external-ui" nor a name: nothing, even with home/ui missing.
  Await([](std::shared_ptr<UIUpdater> u) -> Task<Result<>> {
    // AutoDownloadUI hands back no result, so the lambda wraps it in the kind of task Await takes.
    // The updater is passed as a parameter and not captured, because a parameter is kept in the
    // coroutine's frame until it ends.
    co_await u->AutoDownloadUI();
    co_return Result<>{};
  }(NewUiUpdater("", Url("auto/ui.zip"), "")));
  EXPECT_FALSE(fs::exists(home_ / "ui"));

  // The folder exists already, so although "web" turns automatic download on, the updater has to
  // log the skip and send no request.
  fs::create_directories(home_ / "web");
  testing::WriteFile(home_ / "web" / "index.html", "old");
  Await([](std::shared_ptr<UIUpdater> u) -> Task<Result<>> {
    co_await u->AutoDownloadUI();
    co_return Result<>{};
  }(NewUiUpdater("web", Url("auto/ui.zip"), "")));
  EXPECT_TRUE(logs.Has(Level::Info, "UI already exists, skip downloading"));
  EXPECT_EQ(Slurp(home_ / "web" / "index.html"), "old");
  EXPECT_EQ(Requests("auto/ui.zip"), 0);

  // The same parent folder, but web/board doesn't exist yet, so this time the archive is fetched.
  Await([](std::shared_ptr<UIUpdater> u) -> Task<Result<>> {
    co_await u->AutoDownloadUI();
    co_return Result<>{};
  }(NewUiUpdater("web", Url("auto/ui.zip"), "board")));
  EXPECT_TRUE(logs.Has(Level::Info, "External UI downloading ..."));
  EXPECT_EQ(Slurp(home_ / "web" / "board" / "index.html"), "new");
}

// ---- the engine itself ----

std::string Gzip(const std::string& name, const std::string& data) {
  z_stream z{};
  // 31 is a window of 15 bits plus 16, which asks zlib for a gzip wrapper instead of its own
  // format.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  h.name = reinterpret_cast<Bytef*>(const_cast<char*>(name.c_str()));
  // Has to come after deflateInit2 and before the first deflate. zlib keeps only the pointer, so h
  // and name must live until the header has been written.
  deflateSetHeader(&z, &h);
  // deflateBound covers the data and the rest leaves room for the name, so one call with Z_FINISH
  // completes the stream. The string is cut to total_out afterwards.
  std::string out(deflateBound(&z, data.size()) + name.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Sha256Hex(const std::string& data) {
  auto d = crypto::SHA256(std::as_bytes(std::span(data)));
  std::string s;
  // Two digits per byte keep the leading zero, 0x0a becoming "0a", so the text is always 64
  // characters long.
  for (auto b : d) s += Sprintf("%02x", std::to_integer<unsigned>(b));
  return s;
}

// Plays an installed engine in home/bin: a copy of /bin/true is the running file and /bin/false is
// the new version. Both are real executables because the update checks what it unpacks, as the
// "notelf" case shows, and their contents differ, so the tests can tell which one is in place.
class Core : public Updater {
 public:
  void SetUp() override {
    Updater::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the code below would go on regardless.
    if (IsSkipped() || HasFatalFailure()) return;
    // Copied before a test changes the endpoint, the version or the rename function.
    saved_ = CoreSettings();
    dir_ = home_ / "bin";
    fs::create_directories(dir_);
    exec_ = dir_ / "veyraCore";
    fs::copy_file("/bin/true", exec_);
    oldBytes_ = Slurp(exec_);
    newBytes_ = Slurp("/bin/false");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when nothing was saved; the settings are written
    // back only if the saved endpoint isn't empty.
    if (!saved_.endpoint.empty()) CoreSettings() = saved_;
    Updater::TearDown();
  }
  // A release tree below www/<tree>/ for the channel `channel`.
  void Release(const std::string& tree, const std::string& version, const std::string& package,
               std::optional<std::string> sums = std::nullopt,
               const std::string& channel = "releases/latest/download") {
    // For tree "ok" and version "1.11.0\n", version.txt lands in ok/releases/latest/download/ with
    // its newline, while the package beside it is named ravlin-linux-, the architecture and
    // -1.11.0.gz, without one.
    const std::string base = tree + "/" + channel + "/";
    Serve(base + "version.txt", version);
    std::string v = version;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    const std::string name = "ravlin-linux-" + arch() + "-" + v + ".gz";
    // An empty package is not served at all, so its URL answers 404 while version.txt and the
    // checksum still exist.
    if (!package.empty()) Serve(base + name, package);
    // By default the checksum line is right: hex digest, two spaces, name. A test passes sums to
    // publish a wrong or unrelated line instead.
    Serve(base + name + ".sha256", sums ? *sums : Sha256Hex(package) + "  " + name + "\n");
    CoreSettings().endpoint = Url(tree);
  }
  // Cuts the fixed prefix off executableName(), which has to start with it; what remains is the
  // part that package names repeat.
  static std::string arch() { return executableName().substr(std::string("ravlin-linux-").size()); }
  Result<> Update() { return Await(UpdateCore(exec_.string())); }

  CoreOptions saved_;
  fs::path dir_, exec_;
  std::string oldBytes_, newBytes_;
};

TEST_F(Core, LatestVersionDownloadsNothing) {
  // 1.10.0 is also the version the engine reports as current, so there is nothing newer to fetch.
  Release("same", "1.10.0\n", Gzip(executableName(), newBytes_));
  EXPECT_EQ(ErrorOf(Update()), "update error: already using latest version");
  WaitRequests("same/releases/latest/download/version.txt", 1);
  EXPECT_EQ(Requests("same/releases/latest/download/version.txt"), 1);
  // The needle stops at "ravlin" and so counts requests for the package and for its checksum
  // alike.
  EXPECT_EQ(testing::Count(nginx_->Read("access.log"), "/same/releases/latest/download/ravlin"), 0);
  EXPECT_EQ(Slurp(exec_), oldBytes_);
}

TEST_F(Core, AlphaVersionTakesThePreReleaseChannel) {
  Release("alpha", "alpha-2\n", Gzip(executableName(), newBytes_), std::nullopt,
          "releases/download/Prerelease-Alpha");
  // A current version that starts with "alpha" moves the search from releases/latest/download to
  // the pre-release folder, and alpha-2 counts as an update because it differs from alpha-1.
  CoreSettings().version = "alpha-1";
  ASSERT_EQ(ErrorOf(Update()), "");
  EXPECT_EQ(Requests("alpha/releases/download/Prerelease-Alpha/version.txt"), 1);
  EXPECT_EQ(
      Requests("alpha/releases/download/Prerelease-Alpha/ravlin-linux-" + arch() + "-alpha-2.gz"),
      1);
  EXPECT_EQ(Slurp(exec_), newBytes_);
}

TEST_F(Core, SuccessKeepsABackup) {
  Release("ok", "1.11.0\n", Gzip(executableName(), newBytes_));
  LogRecorder logs;
  ASSERT_EQ(ErrorOf(Update()), "");
  EXPECT_EQ(Slurp(exec_), newBytes_);
  // The replaced executable is kept under its own name in the backup folder, while the working
  // folder is removed.
  EXPECT_EQ(Slurp(dir_ / "nimb-backup" / "veyraCore"), oldBytes_);
  EXPECT_FALSE(fs::exists(dir_ / "nimb-update"));
  EXPECT_EQ(::access(exec_.c_str(), X_OK), 0);
  EXPECT_TRUE(logs.Has(Level::Info, "updater: finished"));
  EXPECT_TRUE(logs.Has(Level::Info, "current version 1.10.0, latest version 1.11.0"));
}

TEST_F(Core, StaleUpdateFolderIsRemoved) {
  // The leftovers include a subfolder and a file with the very name of the coming package but
  // useless content. A plain rmdir would not clear them, and unpacking that old file would fail.
  fs::create_directories(dir_ / "nimb-update" / "junk");
  testing::WriteFile(dir_ / "nimb-update" / ("ravlin-linux-" + arch() + "-1.11.0.gz"), "old");
  Release("stale", "1.11.0", Gzip(executableName(), newBytes_));
  ASSERT_EQ(ErrorOf(Update()), "");
  EXPECT_EQ(Slurp(exec_), newBytes_);
  EXPECT_FALSE(fs::exists(dir_ / "nimb-update"));
}

// Whatever fails, the running file stays as it was and the update folder goes.
TEST_F(Core, FailuresLeaveTheRunningFile) {
  const std::string pkg = Gzip(executableName(), newBytes_);
  const std::string name = "ravlin-linux-" + arch() + "-1.11.0.gz";
  struct Case {
    std::string tree;
    std::function<void(Core&)> setUp;
    std::string error;
  };
  // The start of each expected error names the step that has to fail. In "big" the body is exactly
  // kMaxPackageSize bytes long and is already refused. "badsum" has a digest of other data under
  // the right name, and "othername" has the right digest under another name.
  const std::vector<Case> cases = {
      {"nover", [](Core&) { CoreSettings().endpoint = Url("nover"); },
       "get Latest Version fail: unexpected status 404 Not Found"},
      {"big", [&](Core& t) { t.Release("big", "1.11.0", std::string(kMaxPackageSize, 'x')); },
       "downloading package file: reading http body: attempted to read more than 33554432 bytes"},
      {"nopkg", [&](Core& t) { t.Release("nopkg", "1.11.0", ""); },
       "downloading package file: unexpected status 404 Not Found"},
      {"badsum",
       [&](Core& t) { t.Release("badsum", "1.11.0", pkg, Sha256Hex("other") + "  " + name); },
       "verifying: checksum mismatch: "},
      {"othername",
       [&](Core& t) { t.Release("othername", "1.11.0", pkg, Sha256Hex(pkg) + "  other.gz\n"); },
       "verifying: no checksum for " + name},
      {"nosum",
       [&](Core& t) {
         // Release publishes the checksum as well, so it is deleted again to make just that
         // request answer 404.
         t.Release("nosum", "1.11.0", pkg);
         std::filesystem::remove(nginx_->Dir() / "www/nosum/releases/latest/download" /
                                 (name + ".sha256"));
       },
       "verifying: unexpected status 404 Not Found"},
      {"notelf", [&](Core& t) { t.Release("notelf", "1.11.0", Gzip(executableName(), kHTML)); },
       "verifying: "},
      {"wrongname", [&](Core& t) { t.Release("wrongname", "1.11.0", Gzip("other", t.newBytes_)); },
       "verifying: open "},
      {"page", [&](Core& t) { t.Release("page", "1.11.0", kHTML); },
       "unpacking: .gz unpack failed: "},
      {"rename",
       [&](Core& t) {
         t.Release("rename", "1.11.0", pkg);
         // Fails the way rename(2) does between two file systems, by returning -1 with errno set.
         // The steps before it succeed, so the running file has to survive a failure at the very
         // last one.
         CoreSettings().rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       },
       "replacing: invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    c.setUp(*this);
    std::string err = ErrorOf(Update());
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    EXPECT_EQ(Slurp(exec_), oldBytes_);
    EXPECT_FALSE(fs::exists(dir_ / "nimb-update"));
    // Puts the saved function back after each case, so that the failing one can't affect a later
    // update.
    CoreSettings().rename = saved_.rename;
  }
}

TEST(Checksum, SumTextForms) {
  const std::string h(64, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // A line counts if it has 64 hex digits, then two spaces or a space and an asterisk, then the
  // name. Folders before the name are ignored, so dist/pkg.gz matches, but pkg.gz.sig doesn't.
  // Upper case digits come back in lower case, a trailing carriage return is tolerated, and lines
  // that don't fit, such as "0000  other", are passed over. With no match the result is empty.
  for (const auto& c : std::vector<Case>{
           {h + "  pkg.gz\n", h},
           {std::string(64, 'A') + " *pkg.gz\r\n", h},
           {"0000  other\n" + h + "  dist/pkg.gz", h},
           {h + "  pkg.gz.sig\n", std::nullopt},
           {h + " pkg.gz\n", std::nullopt},
           {std::string(63, 'a') + "g  pkg.gz\n", std::nullopt},
           {h, std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(checksumFor(c.text, "pkg.gz"), c.want) << c.text;
}

}  // namespace
}  // namespace veyra::component::updater
