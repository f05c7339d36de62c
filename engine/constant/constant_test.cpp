/*
 * Pins down the text forms, parsers and setters of Metadata and the enums, and the way paths and
 * geo files are found under the home directory. The path tests change process-wide state, namely
 * the home directory and environment variables, so they save it and put it back. InitPath picks
 * the home directory anew from the environment, so a test that wants a particular one has to call
 * SetHomeDir after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/constant/metadata.h"
#include "engine/constant/path.h"
#include "engine/constant/types.h"

namespace veyra::constant {
namespace {

// One object is reused throughout, so each successful call must also clear what the one before it
// left behind.
TEST(Metadata, RemoteAddressForms) {
  Metadata m;
  EXPECT_FALSE(m.Valid());
  m.DstPort = 80;
  EXPECT_EQ(m.RemoteAddress(), "<nil>:80");

  ASSERT_TRUE(m.SetRemoteAddress("[::ffff:1.2.3.4]:53"));
  // The IPv4-mapped form is unwrapped on the way in, hence address type 1 and not 4.
  EXPECT_EQ(m.DstIP.String(), "1.2.3.4");
  EXPECT_TRUE(m.Host.empty());
  EXPECT_EQ(m.AddrType(), 1);

  ASSERT_TRUE(m.SetRemoteAddress("example.com:http"));  // a port that is no number becomes 0
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 0);
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_FALSE(m.SetRemoteAddress("example.com"));

  ASSERT_TRUE(m.SetRemoteAddress("[2001:db8::1]:443"));
  // Depends on the earlier host being cleared: Host outranks the IP, so a leftover example.com
  // would give "example.com:443" here and type 3 below.
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(m.AddrType(), 4);

  Metadata r;
  // An IPEndpoint offers its address and port directly, so this goes through the AddrPort branch
  // and no text is parsed.
  ASSERT_TRUE(r.SetRemoteAddr(MakeTCPAddr(*netip::AddrPort::Parse("[::ffff:10.0.0.1]:8080"))));
  EXPECT_EQ(r.DstIP.String(), "10.0.0.1");
  EXPECT_EQ(r.DstPort, 8080);
}

// Process and uid are each shown only when set, with uid 0 counting as unset, which gives four
// forms.
TEST(Metadata, SourceDetailAndPure) {
  Metadata m;
  m.SrcIP = *netip::Addr::Parse("127.0.0.1");
  m.SrcPort = 5000;
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000");
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(curl)");
  m.Uid = 7;
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(curl, uid=7)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(uid=7)");
  // INNER overrides everything else, including the address and the uid still set from above.
  m.Type = Type::INNER;
  EXPECT_EQ(m.SourceDetail(), "ravlin");

  m.Host = "a.example";
  m.DstIP = *netip::Addr::Parse("10.0.0.1");
  m.DNSMode = DNSMode::Mapping;
  // Pure works on a copy, so m keeps its host and the FakeIP check below still has one to find.
  EXPECT_EQ(m.Pure().Host, "");
  m.DNSMode = DNSMode::FakeIP;
  EXPECT_EQ(m.Pure().Host, "a.example");
}

// The whole string is compared, so key order is part of the contract, as are the value kinds:
// ports are strings, uid and dscp are numbers, and unset GeoIP lists are null, not empty arrays.
TEST(Metadata, FreshJson) {
  Metadata m;
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"",)"
            R"("inboundUser":"","host":"","dnsMode":"normal","uid":0,"process":"","processPath":"",)"
            R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

// Parsers differ in strictness: ParseType rejects "socks5" in lower case, while the DNS mode, TUN
// stack and filter mode parsers accept mixed case. Values outside an enum print a fallback word.
TEST(Enums, TextFormsAndParsers) {
  EXPECT_EQ(ParseType("SOCKS5").value(), Type::SOCKS5);
  EXPECT_EQ(ParseType("socks5").error().Message(), "unknown type: socks5");
  EXPECT_EQ(ToString(Type::SOCKS5), "Socks5");
  EXPECT_EQ(ToString(static_cast<Type>(99)), "Unknown");
  EXPECT_EQ(ToString(static_cast<NetWork>(5)), "invalid");
  EXPECT_EQ(ToString(AdapterType::Pass), "Pass");
  EXPECT_EQ(ToString(RuleType::GEOSITE), "GeoSite");
  EXPECT_EQ(ToString(RuleType::NOT), "NOT");
  EXPECT_EQ(ParseDNSMode("FaKe-Ip").value(), DNSMode::FakeIP);
  EXPECT_EQ(ParseDNSMode("hosts").error().Message(), "invalid mode");
  EXPECT_EQ(NewDNSPrefer("IPv4"), DNSPrefer::DualStack);
  EXPECT_EQ(NewDNSPrefer("ipv6-prefer"), DNSPrefer::IPv6Prefer);
  EXPECT_EQ(ParseTUNStack("GVISOR").value(), TUNStack::TunGvisor);
  EXPECT_EQ(ParseTUNStack("foo").error().Message(), "invalid tun stack");
  EXPECT_EQ(ParseFilterMode("WhiteList").value(), FilterMode::FilterWhiteList);
  EXPECT_EQ(Chain{"DIRECT"}.String(), "DIRECT");
  // With three entries the last stored one is printed first and the first stored one goes in
  // brackets; the middle one is dropped. Last() returns the first stored entry.
  EXPECT_EQ((Chain{"a", "b", "c"}.String()), "c[a]");
  EXPECT_EQ((Chain{"a", "b"}.Last()), "a");
}

// Gives each test an empty home directory of its own and restores the previous one afterwards. The
// process id in the directory name keeps test processes running side by side apart.
class HomeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("veyra-home-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    saved_ = HomeDir();
    SetHomeDir(dir_.string());
    // Geo lookups remember the file name they found, so names from an earlier directory must be
    // forgotten.
    ResetGeoFileNames();
  }
  void TearDown() override {
    SetHomeDir(saved_);
    std::filesystem::remove_all(dir_);
    unsetenv("SKIP_SAFE_PATH_CHECK");
    // Run after the variable is unset so that the path check is active again. It also replaces the
    // home directory, which is why SetHomeDir(saved_) is repeated.
    InitPath();
    SetHomeDir(saved_);
  }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::filesystem::path dir_;
  std::string saved_;
};

TEST_F(HomeDirTest, ResolveAndSafePaths) {
  std::string h = dir_.string();
  EXPECT_EQ(Resolve("a/../b.yaml"), h + "/b.yaml");
  EXPECT_EQ(Resolve("/etc/hosts"), "/etc/hosts");
  struct Case {
    const char* path;
    bool safe;
  } cases[] = {{"../x", false}, {"/etc/hosts", false}, {"sub/file", true}, {"a..b", false}};
  // Relative paths are judged against the home directory. "a..b" counts as unsafe although it does
  // not lead to a parent.
  for (const auto& c : cases) EXPECT_EQ(IsSafePath(c.path), c.safe) << c.path;
  setenv("SKIP_SAFE_PATH_CHECK", "1", 1);
  // InitPath is needed to pick up the variable but also moves the home directory, so the temporary
  // one is kept and set again.
  std::string keep = HomeDir();
  InitPath();
  SetHomeDir(keep);
  for (const auto& c : cases) EXPECT_TRUE(IsSafePath(c.path)) << c.path;
  EXPECT_EQ(GetPathByHash("rules", ""), h + "/rules/d41d8cd98f00b204e9800998ecf8427e");
}

// Files are found whatever the case of their names, and the spelling on disk is returned. GeoSite
// and ASN have no file here, so their default names come back.
TEST_F(HomeDirTest, GeoFileNamesStayApart) {
  Touch("COUNTRY.MMDB");
  Touch("geoip.DAT");
  std::string h = dir_.string();
  EXPECT_EQ(MMDB(), h + "/COUNTRY.MMDB");
  EXPECT_EQ(GeoIP(), h + "/geoip.DAT");
  // A country-database lookup must not change the name the GeoIP list is read under.
  EXPECT_EQ(MMDB(), h + "/COUNTRY.MMDB");
  EXPECT_EQ(GeoIPFileName(), "geoip.DAT");
  EXPECT_EQ(MMDBFileName(), "COUNTRY.MMDB");
  EXPECT_EQ(GeoSite(), h + "/GeoSite.dat");
  EXPECT_EQ(ASN(), h + "/ASN.mmdb");
}

TEST(HomeDirChoice, EmptyXdgGivesRelativeDir) {
  std::string saved = HomeDir();
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/nonexistent-veyra-home", 1);
  setenv("XDG_CONFIG_HOME", "", 1);
  InitPath();
  // A variable set to an empty string is not the same as an unset one: empty gives a relative
  // directory, unset falls back to .config under HOME.
  EXPECT_EQ(HomeDir(), "ravlin");
  unsetenv("XDG_CONFIG_HOME");
  InitPath();
  EXPECT_EQ(HomeDir(), "/nonexistent-veyra-home/.config/ravlin");
  setenv("HOME", home.c_str(), 1);
  InitPath();
  SetHomeDir(saved);
}

}  // namespace
}  // namespace veyra::constant
