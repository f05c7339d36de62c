/*
 * Runs providers from configuration to matching and updating, in a temporary home directory and
 * with a fake tunnel. The Providers fixture sets process-wide state in SetUp and takes the tunnel
 * and callback spawner back in TearDown. Entries are written as JSON and go through
 * ParseRuleProvider; RULE-SET rules then find the providers through the table that Install puts
 * into the tunnel. Log warnings are read through LogCapture, and update announcements are counted
 * through the tunnel's callback. The download test needs a local nginx and is skipped outside CI
 * if that cannot start.
 */
#include "engine/rules/provider/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/common/runtime/sync.h"
#include "engine/common/utils/hash.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "tests/support/nginx.h"

namespace veyra::rules::provider {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Stands in for the running tunnel with just the two things the provider code asks of it, a table
// of providers and an update callback. Both are public so that tests can set and watch them
// directly.
class FakeTunnel final : public cp::Tunnel {
 public:
  std::map<std::string, cp::ProxyProviderPtr> Providers() const override { return {}; }
  std::shared_ptr<const std::map<std::string, cp::RuleProviderPtr>> RuleProviders() const override {
    return table;
  }
  utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return cb; }

  // Starts as an empty map, not as null, so a lookup before Install fails on the name.
  std::shared_ptr<const std::map<std::string, cp::RuleProviderPtr>> table =
      std::make_shared<const std::map<std::string, cp::RuleProviderPtr>>();
  utils::Callback<cp::RuleProviderPtr> cb;
};

// Listens from construction to destruction, so it must exist before the call whose warnings a test
// wants to see.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  // Drains the subscription: entries of other levels are thrown away, and a second call returns
  // only what was logged since the first.
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    while (auto e = sub_->TryReceive())
      if (e->LogLevel == log::LogLevel::Warning) out.push_back(e->Payload);
    return out;
  }

 private:
  log::Subscription sub_;
};

class Providers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel processes, and the tests within one
    // run, out of each other's directories.
    home_ = fs::temp_directory_path() /
            ("veyra-rp-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
    constant::SetHomeDir(home_.string());
    tunnel_ = std::make_shared<FakeTunnel>();
    cp::SetTunnel(tunnel_);
    // Callbacks run inline, so their number is known when an update returns.
    utils::SetCallbackSpawner([](std::function<void()> fn) { fn(); });
  }
  void TearDown() override {
    // The spawner and the tunnel are process-wide, so both are cleared here; otherwise the next
    // test would start with this one's.
    utils::SetCallbackSpawner(nullptr);
    cp::SetTunnel(nullptr);
    // With an error code, a directory that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Every provider made here is named "p". ParseRule is passed for classical sets, whose lines
  // need it.
  Result<cp::RuleProviderPtr> Parse(const std::string& yamlish) {
    return ParseRuleProvider("p", json::parse(yamlish), ParseRule);
  }
  // Gives "ok" for success, so one string comparison covers both outcomes.
  std::string Error(const std::string& entry) {
    auto r = Parse(entry);
    return r ? "ok" : r.error().Message();
  }
  // Replaces the whole table instead of changing the map in place. Rules that already exist see
  // the new table at their next match.
  void Install(std::map<std::string, cp::RuleProviderPtr> m) {
    tunnel_->table =
        std::make_shared<const std::map<std::string, cp::RuleProviderPtr>>(std::move(m));
  }

  fs::path home_;
  std::shared_ptr<FakeTunnel> tunnel_;
};

// Covers the checks made before any loading: the last entry is "ok" although its file does not
// exist in the fresh home directory. "../x" is reported as a sibling of the home directory, which
// shows that the path was resolved first.
TEST_F(Providers, ConfigurationErrors) {
  struct Case {
    std::string entry, want;
  } cases[] = {
      {R"({"type":"http","behavior":"domain","url":"http://x/","path":"/etc/x"})",
       "path is not subpath of home directory: /etc/x"},
      {R"({"type":"file","behavior":"domain","path":"../x"})",
       "path is not subpath of home directory: " + home_.parent_path().string() + "/x"},
      {R"({"type":"file","behavior":"domain","path":"/etc/passwd"})",
       "path is not subpath of home directory: /etc/passwd"},
      {R"({"type":"HTTP","behavior":"domain","url":"http://x/"})",
       "unsupported vehicle type: HTTP"},
      {R"({"type":"inline","behavior":"Domain"})", "unsupported behavior type: Domain"},
      {R"({"type":"inline","behavior":"domain","format":"QRB"})", "unsupported format type: QRB"},
      {R"({"type":"inline"})", "key 'behavior' missing"},
      {R"({"type":"file","behavior":"domain","path":"rules/a.txt","interval":"x"})", ""},
      {R"({"type":"file","behavior":"domain","path":"rules/a.txt"})", "ok"},
  };
  for (const auto& c : cases) {
    std::string got = Error(c.entry);
    // An empty expectation means the entry must fail, with the wording left open.
    if (c.want.empty())
      EXPECT_NE(got, "ok") << c.entry;
    else
      EXPECT_EQ(got, c.want) << c.entry;
  }
  // The error wraps the sentinel text, so callers can tell it apart.
  auto r = Parse(R"({"type":"http","behavior":"domain","url":"http://x/","path":"/etc/x"})");
  ASSERT_FALSE(r);
  // The outer message has the path appended; the single wrapped error holds the bare text.
  ASSERT_EQ(r.error().Unwrap().size(), 1u);
  EXPECT_EQ(r.error().Unwrap()[0].Message(), "path is not subpath of home directory");
}

// Nothing is downloaded here, because parsing an entry does not fetch; that waits for Initial or
// Update. The provider therefore shows its state before the first load.
TEST_F(Providers, DownloadPathDefaultsToTheHashedName) {
  const std::string url = "http://127.0.0.1:1/list.txt";
  auto r = Parse(R"({"type":"http","behavior":"ipcidr","url":")" + url + R"(","interval":86400})");
  ASSERT_TRUE(r) << r.error().Message();
  auto* p = dynamic_cast<RuleSetProvider*>(r->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->VehicleType(), cp::VehicleType::HTTP);
  // The count and the failed match come from the empty strategy that is in force until content
  // arrives.
  EXPECT_EQ(p->Count(), 0);
  constant::Metadata m;
  m.DstIP = *netip::Addr::Parse("1.1.1.1");
  EXPECT_FALSE(p->Match(m));
  EXPECT_EQ(p->MarshalJSON()["vehicleType"], "HTTP");
  // No format was configured, so this is the default.
  EXPECT_EQ(p->MarshalJSON()["format"], "YamlRule");
  // The vehicle's local copy is home/rules/<md5 of the address>.
  auto s = std::any_cast<StrategyPtr>(p->Strategy());
  EXPECT_EQ(s->Count(), 0);
  EXPECT_EQ(constant::GetPathByHash("rules", url), (home_ / "rules" / utils::MD5Hex(url)).string());
}

TEST_F(Providers, SkipSafePathCheckAllowsAnyPath) {
  ::setenv("SKIP_SAFE_PATH_CHECK", "1", 1);
  // InitPath picks up the environment variable, so it runs again after each change to it. The home
  // directory is set afterwards, so the test's own directory holds whatever InitPath chose.
  constant::InitPath();
  constant::SetHomeDir(home_.string());
  std::string got = Error(R"({"type":"file","behavior":"domain","path":"../x"})");
  ::unsetenv("SKIP_SAFE_PATH_CHECK");
  constant::InitPath();
  constant::SetHomeDir(home_.string());
  EXPECT_EQ(got, "ok");
  // The same entry must fail again, which shows that the exemption ended with the variable and
  // does not leak into later tests.
  EXPECT_NE(Error(R"({"type":"file","behavior":"domain","path":"../x"})"), "ok");
}

// Of the seven items three become rules: DOMAIN-REGEX, DOMAIN and IP-CIDR. Three are refused with
// a warning each, and the empty one is passed over without a warning.
TEST_F(Providers, ClassicalInlineSkipsWhatItCannotUse) {
  LogCapture logs;
  auto r = Parse(R"({"type":"inline","behavior":"classical","payload":
      ["MATCH,DIRECT","MATCH","RULE-SET,x","DOMAIN-REGEX,^a,b$","DOMAIN,c.com,ignored","",
       "IP-CIDR,10.0.0.0/8,no-resolve"]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Count(), 3);
  EXPECT_EQ(
      logs.Warnings(),
      (std::vector<std::string>{
          "parse classical rule error: unsupported rule type on classical rule-set: MATCH",
          "parse classical rule error: missing subsequent parameters: MATCH",
          "parse classical rule error: unsupported rule type on classical rule-set: RULE-SET"}));
  constant::Metadata m;
  m.Host = "a,b";  // the whole expression, comma included
  EXPECT_TRUE((*r)->Match(m));
  // The extra third field of the DOMAIN item does not keep the rule from working.
  m.Host = "c.com";
  EXPECT_TRUE((*r)->Match(m));
  m.Host = "d.com";
  EXPECT_FALSE((*r)->Match(m));
  EXPECT_FALSE((*r)->ShouldResolveIP());  // the only address rule says no-resolve

  auto* in = dynamic_cast<InlineProvider*>(r->get());
  ASSERT_NE(in, nullptr);
  json j = in->MarshalJSON();
  EXPECT_EQ(j["vehicleType"], "Inline");
  EXPECT_EQ(j["format"], "");
  EXPECT_EQ(j["type"], "Rule");
  // The JSON form repeats the configured list, so it has seven entries while Count is 3.
  EXPECT_EQ(j["payload"].size(), 7u);
  EXPECT_TRUE(runtime::RunSync(in->Update()));
}

TEST_F(Providers, DomainAndAddressInlineSets) {
  LogCapture logs;
  auto d = Parse(R"({"type":"inline","behavior":"domain","payload":["+.a.com","10.0.0.0/8"]})");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Count(), 1);
  // Reading the warnings empties the capture, so the check for the address set below sees only its
  // own.
  EXPECT_EQ(logs.Warnings(), std::vector<std::string>{"invalid domain:[10.0.0.0/8]"});
  auto ip = Parse(R"({"type":"inline","behavior":"ipcidr","payload":["10.0.0.0/8","x"]})");
  ASSERT_TRUE(ip);
  EXPECT_EQ((*ip)->Count(), 1);
  EXPECT_TRUE((*ip)->ShouldResolveIP());
  EXPECT_EQ(logs.Warnings(), std::vector<std::string>{"invalid Ipcidr:[x]"});
  // An address set without rules has nothing to compare an address with, so it must not ask for a
  // lookup.
  auto none = Parse(R"({"type":"inline","behavior":"ipcidr"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->ShouldResolveIP());
}

TEST_F(Providers, RuleSetSourceMatchesTheSourceAndRestoresTheRecord) {
  auto ip = Parse(R"({"type":"inline","behavior":"ipcidr","payload":["10.0.0.0/8"]})");
  ASSERT_TRUE(ip);
  // Installed as "lan" although the provider calls itself "p": RULE-SET goes by the table's key.
  Install({{"lan", *ip}});
  auto src = ParseRule("RULE-SET", "lan", "DIRECT", {"src"}, nullptr);
  auto dst = ParseRule("RULE-SET", "lan", "DIRECT", {}, nullptr);
  auto absent = ParseRule("RULE-SET", "none", "DIRECT", {}, nullptr);
  ASSERT_TRUE(src && dst && absent);
  constant::Metadata m;
  m.SrcIP = *netip::Addr::Parse("10.1.1.1");
  m.DstIP = *netip::Addr::Parse("8.8.8.8");
  m.SrcPort = 1000;
  m.DstPort = 53;
  EXPECT_EQ((*src)->Match(m), (std::pair<bool, std::string>{true, "DIRECT"}));
  EXPECT_EQ(m.SrcIP.String(), "10.1.1.1");
  EXPECT_EQ(m.DstIP.String(), "8.8.8.8");
  EXPECT_EQ(m.SrcPort, 1000);
  EXPECT_FALSE((*dst)->Match(m).first);
  // An unknown provider name is no error at match time; the rule just does not match.
  EXPECT_FALSE((*absent)->Match(m).first);
  EXPECT_FALSE((*src)->ShouldResolveIP());  // "src" never resolves
  EXPECT_TRUE((*dst)->ShouldResolveIP());
  EXPECT_FALSE((*absent)->ShouldResolveIP());
  EXPECT_EQ((*src)->ProviderNames(), std::vector<std::string>{"lan"});
  // MatchIp and MatchDomain belong to RuleSet and not to the rule interface, hence the cast.
  auto* rs = dynamic_cast<RuleSet*>(dst->get());
  ASSERT_NE(rs, nullptr);
  EXPECT_TRUE(rs->MatchIp(*netip::Addr::Parse("10.9.9.9")));
  EXPECT_FALSE(rs->MatchDomain("a.com"));
}

TEST_F(Providers, FileProviderLoadsItsFile) {
  fs::create_directories(home_ / "rules");
  std::ofstream(home_ / "rules" / "a.txt") << "a.com\nb.com\n";
  auto r = Parse(R"({"type":"file","behavior":"domain","format":"text","path":"rules/a.txt"})");
  ASSERT_TRUE(r) << r.error().Message();
  int updates = 0;
  auto c = tunnel_->cb.Register([&](const cp::RuleProviderPtr&) { ++updates; });
  // The file is read here and not when the entry is parsed, so the listener registered just before
  // also hears of the first load.
  ASSERT_TRUE(runtime::RunSync((*r)->Initial()));
  EXPECT_EQ((*r)->Count(), 2);
  // Exact because the fixture's spawner runs callbacks before Initial returns.
  EXPECT_EQ(updates, 1);
  auto* p = dynamic_cast<RuleSetProvider*>(r->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->VehicleType(), cp::VehicleType::File);
  EXPECT_EQ(p->MarshalJSON()["ruleCount"], 2);
  // Closed by hand to check the result; the destructor closes the fetcher again.
  EXPECT_TRUE(p->Close());
}

// nginx serves the list; two changed downloads announce two updates, an unchanged one none.
TEST_F(Providers, DownloadsAnnounceOnlyChangedContent) {
  testing::Nginx nginx;
  std::uint16_t port = testing::FreePort();
  std::string why;
  if (!nginx.Start(Sprintf(" server { listen 127.0.0.1:%d; root $DIR/www; }\n", port),
                   {{"127.0.0.1", port}}, why)) {
    // In CI a missing nginx is a failure, so the test cannot drop out unnoticed; elsewhere it is
    // skipped with the reason.
    if (testing::InCI()) FAIL() << "nginx cannot start: " << why;
    GTEST_SKIP() << "nginx cannot start: " << why;
  }
  nginx.Write("www/list.yaml", "payload:\n  - a.com\n");
  std::string url = Sprintf("http://127.0.0.1:%d/list.yaml", port);
  auto r = Parse(R"({"type":"http","behavior":"domain","url":")" + url + R"("})");
  ASSERT_TRUE(r) << r.error().Message();
  int updates = 0;
  auto c = tunnel_->cb.Register([&](const cp::RuleProviderPtr&) { ++updates; });
  ASSERT_TRUE(runtime::RunSync((*r)->Initial()));
  EXPECT_EQ(updates, 1);
  EXPECT_EQ((*r)->Count(), 1);
  // The first download has also been stored under the hashed name, since the entry gives no path.
  EXPECT_TRUE(fs::exists(constant::GetPathByHash("rules", url)));

  // The server still holds the same list, so the update succeeds and the number of announcements
  // stays at 1.
  ASSERT_TRUE(runtime::RunSync((*r)->Update()));
  EXPECT_EQ(updates, 1);
  nginx.Write("www/list.yaml", "payload:\n  - a.com\n  - b.com\n");
  ASSERT_TRUE(runtime::RunSync((*r)->Update()));
  EXPECT_EQ(updates, 2);
  EXPECT_EQ((*r)->Count(), 2);
  // Replaces the list instead of extending it, so that c.com marks the third content in the last
  // check.
  nginx.Write("www/list.yaml", "payload:\n  - c.com\n");
  ASSERT_TRUE(runtime::RunSync((*r)->Update()));
  EXPECT_EQ(updates, 3);
  // A content that fails as a whole keeps the set in force.
  nginx.Write("www/list.yaml", "only one line");
  // This content has no line end and no payload header, so parsing fails before onUpdate is
  // reached.
  auto bad = runtime::RunSync((*r)->Update());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "file must have a `payload` field");
  EXPECT_EQ(updates, 3);
  // c.com came only with the third download, so a match proves that this set outlived the failed
  // update.
  constant::Metadata m;
  m.Host = "c.com";
  EXPECT_TRUE((*r)->Match(m));
}

}  // namespace
}  // namespace veyra::rules::provider
