/*
 * Runs the geo rules against small data files in a temporary home directory, checking both the
 * match result and what a match leaves in the connection record. The data mode, caches and
 * databases are shared by the whole process, so the fixture resets them around every test, and a
 * test that swaps a database midway also calls the matching reload function. Captured log messages
 * show steps that return values do not, such as downloads and load attempts.
 */
#include "engine/rules/common/geo.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/common/errors/gofmt.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/mmdb/mmdb.h"
#include "tests/support/geo_fixtures.h"
#include "tests/support/mmdb_writer.h"

namespace veyra::rules::common {
namespace {

namespace geodata = component::geodata;
namespace mmdb = component::mmdb;
namespace w = testing::mmdbw;
using component::geodata::router::Domain;
using testing::LogRecorder;
using testing::TempHome;
using testing::WriteFile;
using Level = log::LogLevel;

// The parse result is dereferenced without a check, so the literal must be a valid address.
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

constant::Metadata Dst(const char* ip) {
  constant::Metadata m;
  m.DstIP = A(ip);
  return m;
}

std::string SingDb(const std::vector<std::pair<std::uint32_t, std::string>>& nets) {
  w::Writer db("sing-geoip");
  for (const auto& [addr, code] : nets) db.Insert(addr, 24, w::Str(code));
  return db.Bytes();
}

class GeoRules : public ::testing::Test {
 protected:
  // Starts from database mode with nothing cached, so a matcher or database left by another test
  // cannot answer for this one's files.
  void SetUp() override {
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
    geodata::SetGeodataMode(false);
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  // Runs while home_ still exists, because gtest destroys the fixture object only after TearDown.
  void TearDown() override {
    geodata::SetGeodataMode(false);
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  // Built before SetUp runs, so the reloads there already see the temporary directory.
  TempHome home_;
};

TEST_F(GeoRules, LanNeedsNoData) {
  auto lan = NewGEOIP("LAN", "DIRECT", false, false);
  ASSERT_TRUE(lan.has_value());
  EXPECT_EQ((*lan)->Payload(), "lan");
  // Covers each address class IsLan accepts apart from the fake-IP broadcast, with IPv6 forms
  // beside the IPv4 ones: fd00::1 is private, fe80::1 link-local and "::" unspecified.
  for (const char* ip : {"192.168.1.1", "127.0.0.1", "169.254.0.1", "224.0.0.1", "fe80::1",
                         "10.1.2.3", "fd00::1", "0.0.0.0", "::"}) {
    auto m = Dst(ip);
    EXPECT_TRUE((*lan)->Match(m).first) << ip;
  }
  auto far = Dst("8.8.8.8");
  EXPECT_FALSE((*lan)->Match(far).first);
  constant::Metadata unset;
  EXPECT_FALSE((*lan)->Match(unset).first);
  // An empty directory shows that neither building the rule nor matching it fetched or wrote a
  // data file.
  EXPECT_TRUE(std::filesystem::is_empty(home_.Dir()));
  // A source rule tests the source address.
  GEOIP src("lan", "DIRECT", true, true);
  constant::Metadata m;
  m.SrcIP = A("192.168.0.2");
  // The destination is deliberately not LAN, so a rule that read the wrong side would fail here.
  m.DstIP = A("8.8.8.8");
  EXPECT_TRUE(src.Match(m).first);
  EXPECT_EQ(src.RuleType(), constant::RuleType::SrcGEOIP);
  EXPECT_FALSE(src.ShouldResolveIP());
}

// The country database is asked once per connection and direction.
TEST_F(GeoRules, CountryDatabaseAnswerStaysInTheRecord) {
  WriteFile(home_ / "geoip.nimbdb", SingDb({{w::V4(1, 0, 0, 0), "us"}}));
  // Built through the constructor, which skips InitGeoIP; the file written above is opened by the
  // lookup itself.
  GEOIP us("us", "P", false, false), jp("jp", "P", false, false);
  auto m = Dst("1.0.0.1");
  EXPECT_TRUE(us.Match(m).first);
  ASSERT_TRUE(m.DstGeoIP.has_value());
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"us"});
  m.DstGeoIP = std::vector<std::string>{"jp"};  // what a second lookup would not see
  // The file says "us" for this address, so both results can only come from the planted list.
  EXPECT_TRUE(jp.Match(m).first);
  EXPECT_FALSE(us.Match(m).first);

  // A miss must leave an empty list rather than an unset one; otherwise every further country rule
  // would query the database again.
  auto miss = Dst("9.9.9.9");
  EXPECT_FALSE(us.Match(miss).first);
  ASSERT_TRUE(miss.DstGeoIP.has_value());
  EXPECT_TRUE(miss.DstGeoIP->empty());
  EXPECT_TRUE(us.MatchIp(A("1.0.0.200")));
  EXPECT_FALSE(us.MatchIp(netip::Addr()));
  // There is no per-code matcher in database mode, hence a count of 0 and an error rather than a
  // load.
  EXPECT_EQ(us.GetRecodeSize(), 0);
  EXPECT_EQ(us.GetIPMatcher().error().Message(), "not geodata mode");

  DnsFallbackFilter filter(std::make_shared<GEOIP>("us", "dns.fallback-filter.geoip", false, true));
  EXPECT_FALSE(filter.MatchIp(A("1.0.0.1")));      // in the country
  EXPECT_FALSE(filter.MatchIp(A("192.168.1.1")));  // LAN
  EXPECT_TRUE(filter.MatchIp(A("8.8.8.8")));
  EXPECT_FALSE(filter.MatchIp(netip::Addr()));
}

TEST_F(GeoRules, GeodataModeAppendsMatchedCodes) {
  geodata::SetGeodataMode(true);
  WriteFile(home_ / "GeoIP.dat",
            testing::IPFile({testing::IPEntry("cn", {{testing::Bytes4(1, 2, 0, 0), 16}})}));
  LogRecorder logs;
  auto cn = NewGEOIP("CN", "P", false, false);
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  EXPECT_TRUE(logs.Has(Level::Info, "Finished initial GeoIP rule cn => P, records: 1"));
  auto m = Dst("1.2.3.4");
  EXPECT_TRUE((*cn)->Match(m).first);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  // The next rule of the code answers from the list.
  geodata::ClearGeoIPCache();
  EXPECT_TRUE((*cn)->Match(m).first);
  // Had the matcher been asked again, "cn" would have been pushed a second time and the size would
  // be 2.
  EXPECT_EQ(m.DstGeoIP->size(), 1u);
  auto other = Dst("8.8.8.8");
  EXPECT_FALSE((*cn)->Match(other).first);
  // In geodata mode a miss leaves the list unset, unlike the empty list of database mode.
  EXPECT_FALSE(other.DstGeoIP.has_value());
  EXPECT_EQ((*cn)->GetRecodeSize(), 1);

  // The file has no "jp" entry, so the rule fails while it is being built.
  auto jp = NewGEOIP("jp", "P", false, false);
  ASSERT_FALSE(jp.has_value());
  EXPECT_TRUE(jp.error().Message().starts_with("[GeoIP] failed to decode geodata file: GeoIP.dat"));

  // A country that cannot be loaded filters nothing.
  DnsFallbackFilter filter(std::make_shared<GEOIP>("jp", "dns.fallback-filter.geoip", false, true));
  EXPECT_FALSE(filter.MatchIp(A("8.8.8.8")));
}

TEST_F(GeoRules, GeoSite) {
  // The two entries differ in kind: the root domain also matches "a.cn.test" below it, while the
  // full one is tested with exactly "exact.org".
  WriteFile(home_ / "GeoSite.dat",
            testing::SiteFile({testing::SiteEntry(
                "cn", {{Domain::RootDomain, "cn.test"}, {Domain::Full, "exact.org"}})}));
  LogRecorder logs;
  auto cn = NewGEOSITE("cn", "P");
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  EXPECT_TRUE(logs.Has(Level::Info, "Finished initial GeoSite rule cn => P, records: 2"));
  constant::Metadata m;
  m.Host = "a.cn.test";
  EXPECT_EQ((*cn)->Match(m), (std::pair<bool, std::string>{true, "P"}));
  m.SniffHost = "other.org";  // the sniffed host wins
  EXPECT_FALSE((*cn)->Match(m).first);
  constant::Metadata none;
  EXPECT_FALSE((*cn)->Match(none).first);
  EXPECT_TRUE((*cn)->MatchDomain("exact.org"));
  EXPECT_FALSE((*cn)->MatchDomain(""));
  EXPECT_EQ((*cn)->GetRecodeSize(), 2);
  // GEOSITE does not override ShouldResolveIP, so this checks the base class's answer: a host rule
  // needs no address.
  EXPECT_FALSE((*cn)->ShouldResolveIP());

  auto jp = NewGEOSITE("jp", "P");
  ASSERT_FALSE(jp.has_value());
  EXPECT_TRUE(jp.error().Message().starts_with("load GeoSite data error, failed to decode"));
}

TEST_F(GeoRules, ASN) {
  std::string path = (home_ / "ASN.mmdb").string();
  // Without the external writer the test is skipped on a local machine but fails in CI, where the
  // gap would otherwise go unnoticed.
  if (!testing::PerlMmdb("GeoLite2-ASN", path, "asn", {"1.1.1.0/24=13335:ExampleNet"})) {
    if (testing::InCI()) FAIL() << "the Perl MaxMind DB writer cannot run";
    GTEST_SKIP() << "the Perl MaxMind DB writer cannot run";
  }
  auto asn = NewIPASN("13335", "P", false, false);
  ASSERT_TRUE(asn.has_value()) << asn.error().Message();
  auto m = Dst("1.1.1.1");
  EXPECT_TRUE((*asn)->Match(m).first);
  EXPECT_EQ(m.DstIPASN, "13335 ExampleNet");
  auto miss = Dst("8.8.8.8");
  EXPECT_FALSE((*asn)->Match(miss).first);
  // An address outside the database yields number "0" and an empty organisation, and the joining
  // blank remains.
  EXPECT_EQ(miss.DstIPASN, "0 ");
  ASN src("13335", "P", true, true);
  constant::Metadata s;
  s.SrcIP = A("1.1.1.2");
  EXPECT_TRUE(src.Match(s).first);
  EXPECT_EQ(s.SrcIPASN, "13335 ExampleNet");
  EXPECT_EQ(src.RuleType(), constant::RuleType::SrcIPASN);

  w::Writer other("Other-ASN");
  other.Insert(w::V4(1, 1, 1, 0), 24, w::Str("x"));
  WriteFile(home_ / "ASN.mmdb", other.Bytes());
  mmdb::ReloadASN();
  LogRecorder logs;
  auto m2 = Dst("1.1.1.1");
  EXPECT_FALSE((*asn)->Match(m2).first);
  // Both parts are empty for an unsupported type, leaving only the blank; the field is still
  // overwritten.
  EXPECT_EQ(m2.DstIPASN, " ");
  EXPECT_TRUE(logs.Has(Level::Warning, "Unsupported ASN type: Other-ASN"));
}

// nginx serves a text file as the country database: the rule builds, its first match logs the
// failure and does not match, and a good file with a reload makes it match.
TEST_F(GeoRules, TextFileAsCountryDatabase) {
  testing::Nginx nginx;
  std::uint16_t port = testing::FreePort();
  nginx.Write("www/text.mmdb", "not a database\n");
  std::string why;
  if (!nginx.Start(
          Sprintf(" access_log $DIR/access.log;\n server { listen 127.0.0.1:%d; root $DIR/www; }\n",
                  port),
          {{"127.0.0.1", port}}, why)) {
    if (testing::InCI()) FAIL() << "nginx cannot start: " << why;
    GTEST_SKIP() << "nginx cannot start: " << why;
  }
  geodata::SetMmdbUrl("http://127.0.0.1:" + std::to_string(port) + "/text.mmdb");
  LogRecorder logs;
  auto us = NewGEOIP("us", "P", false, false);
  // The rule builds although the file is unusable, because database mode loads no matcher during
  // construction.
  ASSERT_TRUE(us.has_value()) << us.error().Message();
  EXPECT_TRUE(logs.Has(Level::Info, "Can't find MMDB, start download"));
  EXPECT_TRUE(logs.Has(Level::Warning, "MMDB invalid, remove and download"));
  // Waits up to 500 * 10 ms = 5 s, since nginx may write its log line after the client already has
  // the response.
  for (int i = 0; i < 500 && testing::Count(nginx.Read("access.log"), "GET /text.mmdb ") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One request for the missing file and one after the invalid copy was removed; the second copy
  // is just as bad, but no third request follows.
  EXPECT_EQ(testing::Count(nginx.Read("access.log"), "GET /text.mmdb "), 2);

  auto m = Dst("1.0.0.1");
  EXPECT_FALSE((*us)->Match(m).first);
  EXPECT_TRUE(logs.HasPrefix(Level::Error, "Can't load MMDB: "));
  EXPECT_EQ(logs.Count("Load MMDB file: "), 1);

  WriteFile(home_ / "geoip.nimbdb", SingDb({{w::V4(1, 0, 0, 0), "us"}}));
  mmdb::ReloadIP();
  // A fresh record is needed: the failed match left an empty list in m, which would answer any
  // further country rule without a lookup.
  auto again = Dst("1.0.0.1");
  EXPECT_TRUE((*us)->Match(again).first);
  // The count goes from 1 to 2 because ReloadIP makes the next lookup open the file again.
  EXPECT_EQ(logs.Count("Load MMDB file: "), 2);
}

}  // namespace
}  // namespace veyra::rules::common
