/*
 * Tests country and ASN lookups against databases that the tests write themselves into a temporary
 * home. The reader tests open a file directly and look up addresses inside and outside its
 * networks. The instance tests go through the process-wide readers instead, so they call a reload
 * after writing a file to make the next lookup open it. Those readers outlive a test, which is why
 * both instance tests end by re-arming them. The last test feeds damaged files to the readers.
 */
#include "engine/component/mmdb/mmdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/geo_home.h"
#include "tests/support/mmdb_writer.h"

namespace veyra::component::mmdb {
namespace {

namespace w = testing::mmdbw;
using testing::LogRecorder;
using testing::TempHome;
using testing::WriteFile;

// Builds the 4-byte network-order form that the lookups take for an IPv4 address.
std::vector<std::uint8_t> B4(int a, int b, int c, int d) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(d)};
}

// A failed open is recorded with its message, and the caller still gets a reader, an unavailable
// one. Its lookups then come back empty instead of dereferencing a failed result.
std::shared_ptr<const IPReader> IPReaderOf(const std::string& path) {
  auto db = Open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return std::make_shared<IPReader>(db ? *db : nullptr);
}

// In CI a writer that cannot run is a failure, so the tests that depend on it cannot drop out
// there unnoticed.
void RequirePerl(bool ok) {
  if (!ok) {
    if (testing::InCI()) FAIL() << "the Perl MaxMind DB writer cannot run";
    GTEST_SKIP() << "the Perl MaxMind DB writer cannot run (libmaxmind-db-writer-perl)";
  }
}

TEST(CountryDatabase, CodesByKind) {
  TempHome home;
  // A bare-text record of the single-code kind keeps its case.
  w::Writer sing("sing-geoip");
  // The prefix covers the first 24 bits, so the lookup ending in 7 below falls inside this
  // network.
  sing.Insert(w::V4(1, 0, 0, 0), 24, w::Str("US"));
  WriteFile(home / "sing.db", sing.Bytes());
  EXPECT_EQ(IPReaderOf((home / "sing.db").string())->LookupCode(B4(1, 0, 0, 7)),
            std::vector<std::string>{"US"});

  // The code-list kind: a list in order, a single text, and a list with a non-text item.
  w::Writer nimb("Nimb-geoip0");
  // The four networks differ in their first byte, and each holds one shape of record: a list, a
  // bare text, a mixed list and a number.
  nimb.Insert(w::V4(1, 0, 0, 0), 24, w::Array(w::Strs({"a", "b"})));
  nimb.Insert(w::V4(2, 0, 0, 0), 24, w::Str("cn"));
  // The number 5 between two texts is left out on lookup without ending the list, so the result is
  // x and y in their order.
  nimb.Insert(w::V4(3, 0, 0, 0), 24, w::Array({w::Str("x"), w::U32(5), w::Str("y")}));
  // A bare number is neither a text nor a list, so the lookup finds a record and still returns
  // nothing.
  nimb.Insert(w::V4(4, 0, 0, 0), 24, w::U32(7));
  WriteFile(home / "nimb.db", nimb.Bytes());
  auto r = IPReaderOf((home / "nimb.db").string());
  EXPECT_EQ(r->Type(), DatabaseType::Nimb);
  EXPECT_EQ(r->LookupCode(B4(1, 0, 0, 1)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->LookupCode(B4(2, 0, 0, 1)), std::vector<std::string>{"cn"});
  EXPECT_EQ(r->LookupCode(B4(3, 0, 0, 1)), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(r->LookupCode(B4(4, 0, 0, 1)).empty());
  // No network covers this address. The answer is the same empty list as for a record of the wrong
  // kind.
  EXPECT_TRUE(r->LookupCode(B4(9, 9, 9, 9)).empty());
  // An IPv6 address in an IPv4 database, and a length that is no address.
  EXPECT_TRUE(r->LookupCode(std::vector<std::uint8_t>(16, 0x20)).empty());
  EXPECT_TRUE(r->LookupCode(std::vector<std::uint8_t>(5, 1)).empty());
}

TEST(CountryDatabase, MaxMindCodesAreLowerCase) {
  TempHome home;
  std::string path = (home / "Country.mmdb").string();
  RequirePerl(testing::PerlMmdb("GeoLite2-Country", path, "country", {"1.0.0.0/24=US"}));
  auto r = IPReaderOf(path);
  EXPECT_EQ(r->Type(), DatabaseType::MaxMind);
  EXPECT_EQ(r->LookupCode(B4(1, 0, 0, 1)), std::vector<std::string>{"us"});
  // The writer aliases IPv4 into the IPv6 tree: the mapped form finds the same record.
  std::vector<std::uint8_t> mapped(16, 0);
  // Ten zero bytes followed by two 0xff bytes are the prefix of an IPv4-mapped IPv6 address.
  mapped[10] = mapped[11] = 0xff;
  // The last four bytes become 1, 0, 0, 0, the first address of the inserted /24, so the same
  // record has to match.
  mapped[12] = 1;
  EXPECT_EQ(r->LookupCode(mapped), std::vector<std::string>{"us"});
  EXPECT_TRUE(r->LookupCode(B4(8, 8, 8, 8)).empty());
}

TEST(ASNDatabase, LookupByType) {
  TempHome home;
  std::string path = (home / "ASN.mmdb").string();
  RequirePerl(
      testing::PerlMmdb("GeoLite2-ASN", path, "asn", {"1.1.1.0/24=13335:Example Net, Inc."}));
  auto db = Open(path);
  // An ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(db.has_value());
  ASNReader geolite(*db);
  EXPECT_EQ(geolite.LookupASN(B4(1, 1, 1, 1)),
            (std::pair<std::string, std::string>{"13335", "Example Net, Inc."}));
  // A GeoLite2 database without a record answers "0" as the number, unlike the two empty texts the
  // other types give below.
  EXPECT_EQ(geolite.LookupASN(B4(8, 8, 8, 8)), (std::pair<std::string, std::string>{"0", ""}));

  w::Writer ipinfo("ipinfo generic_asn_free.mmdb");
  // This type stores the number with an AS prefix and the organisation under "name". The lookup
  // has to return 13335 without the prefix.
  ipinfo.Insert(w::V4(1, 1, 1, 0), 24,
                w::Map({{"asn", w::Str("AS13335")}, {"name", w::Str("CF")}}));
  // The text is too short to hold the prefix and a number, and there is no name, so both halves of
  // the answer are empty.
  ipinfo.Insert(w::V4(2, 0, 0, 0), 24, w::Map({{"asn", w::Str("A")}}));
  WriteFile(home / "ipinfo.mmdb", ipinfo.Bytes());
  ASNReader info(*Open((home / "ipinfo.mmdb").string()));
  EXPECT_EQ(info.LookupASN(B4(1, 1, 1, 9)), (std::pair<std::string, std::string>{"13335", "CF"}));
  EXPECT_EQ(info.LookupASN(B4(2, 0, 0, 9)), (std::pair<std::string, std::string>{"", ""}));

  w::Writer other("Something-Else");
  other.Insert(w::V4(1, 1, 1, 0), 24, w::Str("x"));
  WriteFile(home / "other.mmdb", other.Bytes());
  ASNReader unsupported(*Open((home / "other.mmdb").string()));
  // Created after the open and before the lookup, so the warning it finds comes from the lookup
  // itself.
  LogRecorder logs;
  EXPECT_EQ(unsupported.LookupASN(B4(1, 1, 1, 1)), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(logs.Has(log::LogLevel::Warning, "Unsupported ASN type: Something-Else"));
}

// A database that cannot be opened leaves the process running with empty lookups; it is opened
// again only after a reload.
TEST(Instances, UnavailableUntilReload) {
  TempHome home;
  WriteFile(home / "geoip.nimbdb", "not a database\n");
  LogRecorder logs;
  // An earlier test may have left an instance open. Re-arming makes the next lookup open the file
  // in this home.
  ReloadIP();
  EXPECT_TRUE(LookupCode(B4(1, 0, 0, 1)).empty());
  EXPECT_FALSE(IPInstance()->Available());
  EXPECT_TRUE(logs.HasPrefix(log::LogLevel::Error, "Can't load MMDB: "));
  // The lookup and the IPInstance call after it share one attempt: a failed open is remembered and
  // not repeated.
  EXPECT_EQ(logs.Count("Load MMDB file: "), 1);

  w::Writer sing("sing-geoip");
  sing.Insert(w::V4(1, 0, 0, 0), 24, w::Str("US"));
  WriteFile(home / "geoip.nimbdb", sing.Bytes());
  // The file is valid by now, but the failed reader stays in place until a reload.
  EXPECT_TRUE(LookupCode(B4(1, 0, 0, 1)).empty());  // not per lookup
  EXPECT_EQ(logs.Count("Load MMDB file: "), 1);

  // Taken before the reload, this pointer keeps the unavailable reader alive so that it can be
  // compared with its successor.
  auto old = IPInstance();
  ReloadIP();
  EXPECT_EQ(LookupCode(B4(1, 0, 0, 1)), std::vector<std::string>{"US"});
  EXPECT_EQ(logs.Count("Load MMDB file: "), 2);
  EXPECT_FALSE(old->Available());  // the old snapshot stays usable (and empty)
  EXPECT_TRUE(IPInstance()->Available());

  // Only a reader that failed is re-armed by the initialisation's call.
  ReloadIPIfUnavailable();
  EXPECT_EQ(LookupCode(B4(1, 0, 0, 1)), std::vector<std::string>{"US"});
  // The count stays at 2 because the current reader is available, so the conditional reload left
  // it alone.
  EXPECT_EQ(logs.Count("Load MMDB file: "), 2);

  // An empty file cannot be opened, and an unavailable ASN reader answers with two empty texts,
  // not with "0".
  WriteFile(home / "ASN.mmdb", "");
  ReloadASN();
  EXPECT_EQ(LookupASN(B4(1, 0, 0, 1)), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(logs.HasPrefix(log::LogLevel::Error, "Can't load ASN: "));
  // Re-arms both instances, so a later test does not inherit readers of this home's files.
  ReloadIP();
  ReloadASN();
}

// Reloads while other threads look up: every answer is the old file's or the new one's.
TEST(Instances, ReloadDuringLookups) {
  TempHome home;
  WriteFile(home / "geoip.nimbdb", [] {
    w::Writer sing("sing-geoip");
    sing.Insert(w::V4(1, 0, 0, 0), 24, w::Str("US"));
    return sing.Bytes();
  }());
  // Drops whatever instance an earlier test left, so the threads start on the file just written.
  ReloadIP();
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto codes = LookupCode(B4(1, 0, 0, 1));
        // The file has the same content throughout, so any answer other than US, an empty one
        // included, counts as odd. The threads only count; the check runs after they have joined.
        if (codes != std::vector<std::string>{"US"}) odd.fetch_add(1);
      }
    });
  for (int i = 0; i < 200; ++i) {
    ReloadIP();
    // A reload only arms the next open. Asking for the instance here makes this thread see to the
    // open in each round, while the readers go on looking up.
    IPInstance();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd.load(), 0);
  ReloadIP();
}

TEST(Verify, GoodBadMissingAndDamaged) {
  TempHome home;
  w::Writer sing("sing-geoip");
  sing.Insert(w::V4(1, 0, 0, 0), 24, w::Str("US"));
  std::string good = sing.Bytes();
  WriteFile(home / "good", good);
  WriteFile(home / "text", "hello");
  EXPECT_TRUE(Verify((home / "good").string()));
  EXPECT_FALSE(Verify((home / "text").string()));
  EXPECT_FALSE(Verify((home / "missing").string()));
  // Truncations and flipped bits: opened or refused, lookups never crash.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    WriteFile(home / "cut", good.substr(0, cut));
    if (auto db = Open((home / "cut").string())) IPReader(*db).LookupCode(B4(1, 0, 0, 1));
  }
  // Damages one byte at a time, each time from a fresh copy, so metadata, tree and data are each
  // hit alone.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // The mask 0x5a flips four of the eight bits, so the byte always changes.
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    WriteFile(home / "flip", bad);
    if (auto db = Open((home / "flip").string())) {
      // Both readers get the damaged file, since each decodes records in its own way.
      IPReader(*db).LookupCode(B4(1, 0, 0, 1));
      ASNReader(*db).LookupASN(B4(1, 0, 0, 1));
    }
  }
}

}  // namespace
}  // namespace veyra::component::mmdb
