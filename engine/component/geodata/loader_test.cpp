/*
 * Runs the two built-in loaders over small geo files written into a temporary home directory. The
 * parameterised suite holds what both must do alike: match codes in any case and cope with an
 * entry that lacks its code. The LoaderErrors tests cover where they differ, such as error texts,
 * support for byte input and caching, and also feed them damaged files. Loaders come from the
 * registry by name, as they would for other callers.
 */
#include "engine/component/geodata/loader.h"

#include <gtest/gtest.h>

#include "tests/support/geo_fixtures.h"

namespace veyra::component::geodata {
namespace {

using router::Domain;
using testing::IPEntry;
using testing::SiteEntry;
using testing::TempHome;
using testing::WriteFile;

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. On an unknown
// name the failure is recorded and null comes back.
std::unique_ptr<Loader> L(const std::string& name) {
  auto l = GetGeoDataLoader(name);
  EXPECT_TRUE(l.has_value());
  return l ? std::move(*l) : nullptr;
}

// "CN" stands second, so a scan for it has to skip the "us" entry first, and the two codes differ
// in case so that both directions of folding get tested.
std::string Sites() {
  return testing::SiteFile(
      {SiteEntry("us", {{Domain::Full, "us.test"}}),
       SiteEntry("CN", {{Domain::RootDomain, "cn.test"}, {Domain::Plain, "kw"}})});
}

class Loaders : public ::testing::TestWithParam<const char*> {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees files left by another.
  TempHome home_;
};

TEST_P(Loaders, FindsAnyCase) {
  WriteFile(home_ / "GeoSite.dat", Sites());
  WriteFile(home_ / "GeoIP.dat",
            testing::IPFile({IPEntry("cn", {{testing::Bytes4(1, 2, 0, 0), 16}})}));
  auto l = L(GetParam());
  // Asks in the opposite case to the one stored: "cn" for "CN" here, then "US" for "us" and "CN"
  // for "cn" below.
  auto cn = l->LoadGeoSite("cn");
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  ASSERT_EQ((*cn)->size(), 2u);
  EXPECT_EQ((**cn)[0].value(), "cn.test");
  auto us = l->LoadSiteByPath("GeoSite.dat", "US");
  ASSERT_TRUE(us.has_value());
  EXPECT_EQ((**us)[0].value(), "us.test");
  auto ip = l->LoadGeoIP("CN");
  ASSERT_TRUE(ip.has_value());
  ASSERT_EQ((*ip)->size(), 1u);
  EXPECT_EQ((**ip)[0].prefix(), 16u);
}

// A first entry without its code makes the scan fall back to the full decode.
TEST_P(Loaders, FirstEntryWithoutCode) {
  WriteFile(home_ / "GeoSite.dat",
            testing::SiteFile({SiteEntry("", {{Domain::Full, "none.test"}}),
                               SiteEntry("cn", {{Domain::Full, "cn.test"}})}));
  WriteFile(home_ / "GeoIP.dat",
            testing::IPFile({IPEntry("", {{testing::Bytes4(9, 0, 0, 0), 8}}),
                             IPEntry("cn", {{testing::Bytes4(1, 0, 0, 0), 8}})}));
  // Created before the loads, since the warnings they log are checked at the end.
  testing::LogRecorder logs;
  auto l = L(GetParam());
  auto cn = l->LoadGeoSite("cn");
  ASSERT_TRUE(cn.has_value()) << cn.error().Message();
  EXPECT_EQ((**cn)[0].value(), "cn.test");
  auto ip = l->LoadGeoIP("cn");
  ASSERT_TRUE(ip.has_value()) << ip.error().Message();
  EXPECT_EQ((**ip)[0].ip(), testing::Bytes4(1, 0, 0, 0));
  // Only this loader scans, so only it has a fallback to warn about; the standard one decodes the
  // whole file anyway.
  if (std::string(GetParam()) == "memconservative") {
    EXPECT_TRUE(logs.Has(log::LogLevel::Warning,
                         "failed to decode geosite file: GeoSite.dat, fallback to the original "
                         "ReadFile method"));
    EXPECT_TRUE(logs.Has(log::LogLevel::Warning,
                         "failed to decode geoip file: GeoIP.dat, fallback to the original "
                         "ReadFile method"));
  }
}

// Each TEST_P above runs once per name listed here.
INSTANTIATE_TEST_SUITE_P(Both, Loaders, ::testing::Values("standard", "memconservative"));

TEST(LoaderErrors, NotFoundTexts) {
  TempHome home;
  WriteFile(home / "GeoSite.dat", Sites());
  // Zero bytes are a valid protobuf message with no entries, so the standard loader too must
  // answer "not found" and not a decoding error.
  WriteFile(home / "GeoIP.dat", "");
  WriteFile(home / "empty.dat", "");
  auto std_ = L("standard");
  auto memc = L("memconservative");
  EXPECT_EQ(std_->LoadGeoSite("jp").error().Message(), "list jp not found");
  EXPECT_EQ(std_->LoadGeoIP("jp").error().Message(), "country jp not found");
  // The scanning loader wraps its message and names the file twice: once in the wrapper and once
  // in the inner text.
  EXPECT_EQ(memc->LoadGeoSite("jp").error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list jp not found in "
            "GeoSite.dat");
  // An empty file: nothing to find.
  EXPECT_EQ(memc->LoadGeoIP("jp").error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code jp not found in "
            "GeoIP.dat");
  EXPECT_EQ(memc->LoadSiteByPath("empty.dat", "cn").error().Message(),
            "failed to decode geodata file: empty.dat, base error: list cn not found in empty.dat");
  // Only the start of the text is compared, because the resolved path and the system's error
  // string vary between machines.
  auto missing = memc->LoadSiteByPath("missing.dat", "cn");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with(
      "failed to decode geodata file: missing.dat, base error: failed to open file: "));
  EXPECT_TRUE(std_->LoadSiteByPath("missing.dat", "cn")
                  .error()
                  .Message()
                  .starts_with("failed to open file: missing.dat, base error: "));
  EXPECT_EQ(GetGeoDataLoader("x").error().Message(), "unable to locate GeoData loader x");
}

TEST(LoaderErrors, Bytes) {
  auto memc = L("memconservative");
  EXPECT_EQ(memc->LoadSiteByBytes(Sites(), "cn").error().Message(),
            "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ(memc->LoadIPByBytes("", "cn").error().Message(),
            "memConservative do not support LoadIPByBytes");
  auto cn = L("standard")->LoadSiteByBytes(Sites(), "cn");
  ASSERT_TRUE(cn.has_value());
  EXPECT_EQ((*cn)->size(), 2u);
  // The two bytes announce an entry of five bytes with nothing behind them, so the decode has to
  // fail.
  EXPECT_FALSE(L("standard")->LoadSiteByBytes("\x0a\x05", "cn").has_value());
}

// Truncated files and lying lengths give an error that names the file, never a crash or an
// allocation the file cannot back.
TEST(LoaderErrors, TruncatedAndLying) {
  TempHome home;
  std::string full = Sites();
  auto memc = L("memconservative");
  auto std_ = L("standard");
  // Tries each proper prefix of the file, so the cut falls once on every boundary and inside every
  // field.
  for (std::size_t cut = 1; cut < full.size(); ++cut) {
    WriteFile(home / "GeoSite.dat", full.substr(0, cut));
    // A new loader for each cut, so that no list cached at an earlier length could answer.
    auto l = L("memconservative");
    auto r = l->LoadGeoSite("cn");
    // A cut is not required to fail here; an error that does come must name the file.
    if (!r) {
      EXPECT_NE(r.error().Message().find("GeoSite.dat"), std::string::npos) << cut;
    }
    // The result is dropped: this only checks that the full decode returns on such input.
    std_->LoadGeoSite("cn");
  }
  // An entry claiming 2 GiB - 1 bytes, and a code longer than its entry.
  for (std::string lying : {std::string("\x0a\xff\xff\xff\xff\x07\x0a\x02"
                                        "cn",
                                        10),
                            std::string("\x0a\x04\x0a\x7f"
                                        "cn",
                                        6),
                            std::string("\x0a\xff\xff\xff\xff\xff\xff\x01", 8)}) {
    // The first claims 2147483647 bytes with 4 left. The second has an entry of 4 bytes but a code
    // of 127, so head is 129. The third has no end to its varint within five bytes. The scan
    // refuses each one, and the full decode it falls back to must fail as well.
    WriteFile(home / "GeoSite.dat", lying);
    auto r = L("memconservative")->LoadGeoSite("cn");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("GeoSite.dat"), std::string::npos);
  }
}

// One loader object decodes an entry once; a new loader reads the file again.
TEST(LoaderErrors, MemConservativeCachesPerObject) {
  TempHome home;
  WriteFile(home / "GeoSite.dat", Sites());
  auto memc = L("memconservative");
  ASSERT_EQ((*memc->LoadGeoSite("cn"))->size(), 2u);
  WriteFile(home / "GeoSite.dat",
            testing::SiteFile({SiteEntry("cn", {{Domain::Full, "only.test"}})}));
  // The file now holds one domain, so a size of 2 shows that the answer came from the cache; the
  // new loader below sees 1.
  EXPECT_EQ((*memc->LoadGeoSite("cn"))->size(), 2u);
  EXPECT_EQ((*L("memconservative")->LoadGeoSite("cn"))->size(), 1u);
}

}  // namespace
}  // namespace veyra::component::geodata
