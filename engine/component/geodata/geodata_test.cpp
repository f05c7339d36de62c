/*
 * Checks the matcher loads against small generated list files, and the Init calls against a local
 * nginx that serves good and bad files. Caches, settings and verification states belong to the
 * process, so the fixtures clear the caches and set what they depend on around a test, while a new
 * temporary home gives it its own files. Most checks go by counts rather than results alone: log
 * lines show how often a build ran, and the nginx access log shows how often a file was fetched.
 */
#include "engine/component/geodata/geodata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "engine/common/errors/gofmt.h"
#include "tests/support/geo_fixtures.h"

namespace veyra::component::geodata {
namespace {

using router::Domain;
using testing::IPEntry;
using testing::LogRecorder;
using testing::SiteEntry;
using testing::TempHome;
using testing::WriteFile;
using Level = log::LogLevel;

// The "cn" list has three records, which gives the counts below: 3 for the whole list, 1 for
// "ads", 1 for "ads,x". "ADS" is in capitals to show that record attributes are compared in lower
// case.
std::string Sites() {
  return testing::SiteFile({SiteEntry("", {{Domain::Full, "nocode.test"}}),
                            SiteEntry("cn", {{Domain::RootDomain, "cn.test", {"ADS"}},
                                             {Domain::Full, "plain.cn.test.org"},
                                             {Domain::Plain, "cnkw", {"ads,x"}}})});
}

// The home is a member, so it exists before SetUp writes the files and is removed after TearDown
// has cleared the caches.
class Matchers : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearGeoSiteCache();
    ClearGeoIPCache();
    SetLoader("memconservative");
    SetSiteMatcher("");
    WriteFile(home_ / "GeoSite.dat", Sites());
    // The "bad" entry has a five-byte address, neither IPv4 nor IPv6 in length, to make the
    // matcher build fail after the list itself was found.
    WriteFile(home_ / "GeoIP.dat",
              testing::IPFile({IPEntry("", {{testing::Bytes4(9, 0, 0, 0), 8}}),
                               IPEntry("cn", {{testing::Bytes4(1, 2, 0, 0), 16}}),
                               IPEntry("bad", {{std::string(5, '\1'), 8}})}));
  }
  void TearDown() override {
    ClearGeoSiteCache();
    ClearGeoIPCache();
    SetLoader("memconservative");
    SetSiteMatcher("");
  }
  TempHome home_;
};

TEST_F(Matchers, CodesAttributesAndNegation) {
  LogRecorder logs;
  auto cn = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  auto notCn = LoadGeoSiteMatcher("!CN");
  ASSERT_TRUE(notCn.has_value());
  // The two results must differ for names inside and outside the list, so this holds for the
  // inversion whichever of them matches.
  for (const char* name : {"a.cn.test", "plain.cn.test.org", "x.cnkw.y", "other.org"})
    EXPECT_NE((*cn)->ApplyDomain(name), (*notCn)->ApplyDomain(name)) << name;
  EXPECT_TRUE((*cn)->ApplyDomain("a.cn.test"));
  // One load for both: the inverted matcher wraps the cached one.
  EXPECT_EQ(logs.Count("Load GeoSite rule: cn"), 1);

  auto empty = LoadGeoSiteMatcher("cn@");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Count(), 3);
  // "cn@" shares the key "cn", which is loaded already: load it fresh to see the warning.
  ClearGeoSiteCache();
  ASSERT_TRUE(LoadGeoSiteMatcher("cn@").has_value());
  EXPECT_TRUE(logs.Has(Level::Warning, "empty attribute list: cn@"));

  auto ads = LoadGeoSiteMatcher("cn@ads");
  ASSERT_TRUE(ads.has_value());
  EXPECT_EQ((*ads)->Count(), 1);
  EXPECT_TRUE((*ads)->ApplyDomain("x.cn.test"));
  EXPECT_FALSE((*ads)->ApplyDomain("plain.cn.test.org"));
  // Not split at ",": one attribute named "ads,x".
  auto comma = LoadGeoSiteMatcher("cn@ads,x");
  ASSERT_TRUE(comma.has_value());
  EXPECT_EQ((*comma)->Count(), 1);
  EXPECT_TRUE((*comma)->ApplyDomain("cnkw"));
  // An attribute that no record carries is a warning and an empty matcher, not a failed load.
  auto none = LoadGeoSiteMatcher("cn@nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->Count(), 0);
  EXPECT_TRUE(logs.Has(Level::Warning, "attribute match no rule: geosite: cn@nothing"));

  EXPECT_EQ(LoadGeoSiteMatcher("@ads").error().Message(), "empty listname in rule: @ads");
  EXPECT_EQ(LoadGeoSiteMatcher("").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoIPMatcher("").error().Message(), "country code could not be empty");
}

TEST_F(Matchers, LoadersAndBuilds) {
  for (const char* loader : {"standard", "memc"}) {
    // Without the clearing, the second loader would not run at all: the matchers of the first
    // would come from the cache.
    ClearGeoSiteCache();
    ClearGeoIPCache();
    SetLoader(loader);
    auto site = LoadGeoSiteMatcher("CN");
    ASSERT_TRUE(site.has_value()) << loader << ": " << site.error().Message();
    EXPECT_TRUE((*site)->ApplyDomain("cn.test"));
    auto ip = LoadGeoIPMatcher("cn");
    ASSERT_TRUE(ip.has_value()) << loader;
    EXPECT_TRUE((*ip)->Match(*netip::Addr::Parse("1.2.3.4")));
    EXPECT_TRUE((*LoadGeoIPMatcher("!cn"))->Match(*netip::Addr::Parse("8.8.8.8")));
  }
  EXPECT_EQ(LoaderName(), "memconservative");
  auto bad = LoadGeoIPMatcher("bad");
  ASSERT_FALSE(bad.has_value());
  // The address bytes are printed as numbers, five times 1 as written in SetUp.
  EXPECT_EQ(bad.error().Message(), "error when loading GeoIP: invalid IP: [1 1 1 1 1]");

  // "hybrid" builds the minimal-perfect-hash matcher, which lower-cases the name.
  SetSiteMatcher("hybrid");
  EXPECT_EQ(SiteMatcher(), "mph");
  // "cn" is cached from the loop above with the other matcher kind; the new setting takes effect
  // on a fresh build.
  ClearGeoSiteCache();
  auto mph = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(mph.has_value());
  EXPECT_TRUE((*mph)->ApplyDomain("A.CN.TEST"));

  // The setter accepts the unknown name, and the error comes from the loads. Both caches are
  // emptied first, or they would answer without a loader.
  SetLoader("x");
  ClearGeoSiteCache();
  ClearGeoIPCache();
  EXPECT_EQ(LoadGeoSiteMatcher("cn").error().Message(), "unable to locate GeoData loader x");
  EXPECT_EQ(LoadGeoIPMatcher("cn").error().Message(), "unable to locate GeoData loader x");
}

// A failed load nobody shared is not kept: the next call tries again and sees the new file.
TEST_F(Matchers, FailedLoadIsRetried) {
  EXPECT_FALSE(LoadGeoSiteMatcher("jp").has_value());
  EXPECT_FALSE(LoadGeoIPMatcher("jp").has_value());
  // No Clear call follows the new files, so the loads below succeed only if the failures for "jp"
  // were dropped from the caches.
  WriteFile(home_ / "GeoSite.dat",
            testing::SiteFile({SiteEntry("jp", {{Domain::Full, "jp.test"}})}));
  WriteFile(home_ / "GeoIP.dat",
            testing::IPFile({IPEntry("jp", {{testing::Bytes4(5, 0, 0, 0), 8}})}));
  EXPECT_TRUE(LoadGeoSiteMatcher("jp").has_value());
  EXPECT_TRUE(LoadGeoIPMatcher("jp").has_value());
  // The new file has no "cn" list and nothing in this test cached one, so the check has to read
  // the file and fail.
  EXPECT_EQ(
      Verify("GeoSite.dat").error().Message(),
      "failed to decode geodata file: GeoSite.dat, base error: list cn not found in GeoSite.dat");
  EXPECT_EQ(Verify("other.dat").error().Message(), "not support name");
}

// Concurrent callers of one code share one load and one matcher.
TEST_F(Matchers, ConcurrentCallersShareOneLoad) {
  LogRecorder logs;
  // Sized before the threads start, so each writes its own element without a lock; the joins come
  // before the reads. A failed load is stored as null, which the ASSERT_NE after the comparison
  // rules out.
  std::vector<router::DomainMatcherPtr> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&got, i] { got[i] = LoadGeoSiteMatcher("cn").value_or(nullptr); });
  for (auto& t : threads) t.join();
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(logs.Count("Load GeoSite rule: cn"), 1);
}

TEST_F(Matchers, CachedFormsLoadOffTheCaller) {
  // The first call starts the load on the CPU worker and returns at once: empty, or the matcher
  // when the worker was quicker than the caller's look at the result.
  router::DomainMatcherPtr m = CachedGeoSiteMatcher("!cn");
  // The load runs on the CPU worker, which gives no signal to await: ask until it is there.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !m && std::chrono::steady_clock::now() < until;) {
    m = CachedGeoSiteMatcher("!cn");
    if (!m) std::this_thread::yield();
  }
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->ApplyDomain("cn.test"));
  // The blocking load fills the shared cache under "cn", so the cached form finds it at its first
  // call, although the code is written "CN".
  ASSERT_TRUE(LoadGeoIPMatcher("cn").has_value());
  auto ip = CachedGeoIPMatcher("CN");
  ASSERT_NE(ip, nullptr);
  EXPECT_TRUE(ip->Match(*netip::Addr::Parse("1.2.0.1")));
}

// nginx serves the files; every test starts without a local copy.
class Init : public ::testing::Test {
 protected:
  // Runs once for the suite. When nginx does not start, the null pointer and `why_` tell SetUp to
  // fail in CI and to skip elsewhere.
  static void SetUpTestSuite() {
    nginx_ = new testing::Nginx;
    port_ = testing::FreePort();
    nginx_->Write("www/good.dat", Sites());
    // A valid list file without "cn", so it decodes but fails Verify.
    nginx_->Write("www/nocn.dat", testing::SiteFile({SiteEntry("us", {{Domain::Full, "u.s"}})}));
    nginx_->Write("www/ipnocn.dat",
                  testing::IPFile({IPEntry("us", {{testing::Bytes4(3, 0, 0, 0), 8}})}));
    nginx_->Write("www/text.mmdb", "this is not a database\n");
    std::string conf = Sprintf(
        " access_log $DIR/access.log;\n"
        " server { listen 127.0.0.1:%d; root $DIR/www; }\n",
        port_);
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
    // A "cn" matcher left by an earlier test would let Verify succeed from the cache, and a bad
    // file would not be fetched again.
    ClearGeoSiteCache();
    ClearGeoIPCache();
    SetLoader("memconservative");
  }
  void TearDown() override {
    // Back to the default, as NotFoundLeavesNoFile expects InitGeoIP to take the database branch.
    SetGeodataMode(false);
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  static std::string Url(const std::string& file) {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }
  // How many requests for the file nginx answered (it logs after answering).
  static int Requests(const std::string& file) {
    // The space after the name ends the path in the request line, so a longer name with the same
    // start is not counted.
    std::string needle = "GET /" + file + " ";
    std::string log = nginx_->Read("access.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; at += needle.size())
      ++n;
    return n;
  }
  // Gives up after 500 waits of 10 ms, about 5 seconds, without failing; the comparison after the
  // call reports a missing request.
  static void WaitRequests(const std::string& file, int n) {
    for (int i = 0; i < 500 && Requests(file) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  TempHome home_;
  static testing::Nginx* nginx_;
  static std::uint16_t port_;
  static std::string why_;
};
testing::Nginx* Init::nginx_ = nullptr;
std::uint16_t Init::port_ = 0;
std::string Init::why_;

TEST_F(Init, DownloadsMissingGeoSite) {
  LogRecorder logs;
  SetGeoSiteUrl(Url("good.dat"));
  ASSERT_TRUE(InitGeoSite().has_value());
  EXPECT_TRUE(GeoSiteEnable.load());
  EXPECT_TRUE(logs.Has(Level::Info, "Can't find GeoSite.dat, start download"));
  EXPECT_TRUE(logs.Has(Level::Info, "Download GeoSite.dat finish"));
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "GeoSite.dat").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Verified: a second init downloads nothing.
  WaitRequests("good.dat", 1);
  // Counted after the wait: a late log line from the first download would otherwise look like a
  // second request.
  int before = Requests("good.dat");
  ASSERT_TRUE(InitGeoSite().has_value());
  EXPECT_EQ(Requests("good.dat"), before);
}

// A copy without "cn" is removed and fetched again; the second copy is accepted unchecked.
TEST_F(Init, InvalidGeoSiteFetchedAgain) {
  LogRecorder logs;
  SetGeoSiteUrl(Url("nocn.dat"));
  // Succeeds although both copies lack "cn", because the replacement is not tested.
  ASSERT_TRUE(InitGeoSite().has_value());
  EXPECT_TRUE(logs.HasPrefix(Level::Warning, "GeoSite.dat invalid, remove and download: "));
  WaitRequests("nocn.dat", 2);
  EXPECT_EQ(Requests("nocn.dat"), 2);
  EXPECT_TRUE(std::filesystem::exists(home_ / "GeoSite.dat"));
}

TEST_F(Init, NotFoundLeavesNoFile) {
  SetGeoSiteUrl(Url("missing.dat"));
  auto r = InitGeoSite();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "can't download GeoSite.dat: 404 Not Found");
  // An empty directory also shows that no temporary file stayed behind.
  EXPECT_TRUE(std::filesystem::is_empty(home_.Dir()));
  SetASNUrl(Url("missing.mmdb"));
  EXPECT_EQ(InitASN().error().Message(), "can't download ASN.mmdb: 404 Not Found");
  SetMmdbUrl(Url("missing.mmdb"));
  EXPECT_EQ(InitGeoIP().error().Message(), "can't download MMDB: 404 Not Found");
  EXPECT_TRUE(std::filesystem::is_empty(home_.Dir()));
}

TEST_F(Init, GeoIPListAndDatabases) {
  LogRecorder logs;
  // List mode makes InitGeoIP use GeoIP.dat. The served file knows "us" alone, so the test load of
  // "CN" fails and a second request follows.
  SetGeodataMode(true);
  SetGeoIpUrl(Url("ipnocn.dat"));
  ASSERT_TRUE(InitGeoIP().has_value());
  EXPECT_TRUE(logs.Has(Level::Info, "Can't find GeoIP.dat, start download"));
  EXPECT_TRUE(logs.HasPrefix(Level::Warning, "GeoIP.dat invalid, remove and download: "));
  WaitRequests("ipnocn.dat", 2);
  EXPECT_EQ(Requests("ipnocn.dat"), 2);

  // A text file as the ASN database: invalid, fetched again, accepted.
  SetASNUrl(Url("text.mmdb"));
  // The replacement is the same text file, yet the call succeeds: the attempt to reload the reader
  // has no part in its result.
  ASSERT_TRUE(InitASN().has_value());
  EXPECT_TRUE(logs.Has(Level::Info, "Can't find ASN.mmdb, start download"));
  EXPECT_TRUE(logs.Has(Level::Warning, "ASN invalid, remove and download"));
  EXPECT_TRUE(ASNEnable.load());
}

}  // namespace
}  // namespace veyra::component::geodata
