/*
 * Exercises compatible, inline and set providers through their common interface, checking names,
 * counts, versions, JSON views and error texts. Coroutines run to completion with RunSync, so
 * results can be asserted on the next line; work done by a separate task or by nginx is polled
 * with a deadline instead. Most tests build a provider from an entry with ParseProxyProvider, then
 * drive Initial and Update over local files or a local server. The home directory, cache file, log
 * output, entity tag settings and connection manager are shared by the whole process, so tests
 * that change them put them back before the next one runs.
 */
#include "engine/adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/testing_server.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/hash.h"
#include "engine/component/profile/cachefile/cache_file.h"
#include "engine/component/resource/etag.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/manager.h"
#include "tests/support/nginx.h"

namespace veyra::adapter::provider {
namespace {

using test_support::CountingServer;
using test_support::Direct;
using Json = nlohmann::ordered_json;

// With an interval of 0 the check has no periodic runs; tests that need the timer pass another
// value.
std::shared_ptr<HealthCheck> NewCheck(const std::vector<constant::ProxyPtr>& list,
                                      const std::string& url, std::uint32_t interval,
                                      constant::ExpectedStatus expected = {}) {
  return std::make_shared<HealthCheck>(list, url, 0, interval, true, std::move(expected));
}

TEST(CompatibleProvider, EmptyListRefused) {
  auto p = NewCompatibleProvider("g", {}, NewCheck({}, "", 0));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "provider need one proxy at least");
}

TEST(CompatibleProvider, InterfaceAndJSON) {
  log::SetOutput([](std::string_view) {});
  auto list = Direct({"a", "b"});
  auto expected = utils::NewUnsignedRanges<std::uint16_t>("200/204-206");
  ASSERT_TRUE(expected);
  // No server is started for this URL; it is here to be read back through HealthCheckURL.
  auto p = NewCompatibleProvider("g", list, NewCheck(list, "http://127.0.0.1:1/t", 0, *expected));
  ASSERT_TRUE(p) << p.error().Message();
  constant::provider::ProxyProviderPtr pp = *p;
  EXPECT_EQ(pp->Name(), "g");
  EXPECT_EQ(pp->Count(), 2);
  EXPECT_EQ(pp->Version(), 0u);
  EXPECT_EQ(pp->VehicleType(), constant::provider::VehicleType::Compatible);
  EXPECT_EQ(pp->HealthCheckURL(), "http://127.0.0.1:1/t");
  EXPECT_TRUE(runtime::RunSync(pp->Update()));
  EXPECT_TRUE(runtime::RunSync(pp->Initial()));  // no interval: no run
  auto text = MarshalJSON(*pp);
  ASSERT_TRUE(text) << text.error().Message();
  auto j = Json::parse(*text);
  // ordered_json keeps the keys as they stand in the text, so this comparison covers their order
  // too. A plain nlohmann::json would sort them and the expected list would not match.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl",
                                            "expectedStatus", "updatedAt"}));
  EXPECT_EQ(j["type"], "Proxy");
  EXPECT_EQ(j["vehicleType"], "Compatible");
  // Update succeeded above, yet the view still shows the zero time for this kind of provider.
  EXPECT_EQ(j["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["expectedStatus"], "200/204-206");
  ASSERT_EQ(j["proxies"].size(), 2u);
  EXPECT_EQ(j["proxies"][1]["name"], "b");
  log::SetOutput(nullptr);
}

TEST(CompatibleProvider, InitialChecksWithIntervalAndUrlAndReleaseEndsTimer) {
  log::SetOutput([](std::string_view) {});
  CountingServer server;
  auto list = Direct({"a", "b", "c"});
  // The test keeps its own reference to the health check. Closed() can therefore still be read
  // after the provider is gone, and a true result comes from the provider's release, not from the
  // check's own last reference.
  auto hc = NewCheck(list, server.Url("/t"), 600);
  auto p = NewCompatibleProvider("g", list, hc);
  ASSERT_TRUE(p);
  EXPECT_TRUE(hc->Started());
  EXPECT_TRUE(runtime::RunSync((*p)->Initial()));
  // One request for each of the three proxies. Initial returns after its run has ended, so the
  // count needs no polling.
  EXPECT_EQ(server.Count("/t"), 3);
  EXPECT_FALSE(hc->Closed());
  p->reset();  // the last holder: the health check is closed
  EXPECT_TRUE(hc->Closed());
  log::SetOutput(nullptr);
}

namespace fs = std::filesystem;
namespace cp = constant::provider;

// A temporary home directory with its own cache file.
class Providers : public ::testing::Test {
 protected:
  // The home directory changes first, then the current cache is dropped, so the next Cache() call
  // opens a cache file under the new home.
  void SetUp() override {
    log::SetOutput([](std::string_view) {});
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart, giving names such as veyra-providers-4242-0.
    static int seq = 0;
    home_ = fs::temp_directory_path() /
            ("veyra-providers-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(home_);
    oldHome_ = constant::HomeDir();
    constant::SetHomeDir(home_.string());
    component::profile::cachefile::SetCache(nullptr);
  }
  // The order matters: Cache() may open the file at this very call, so it has to run while the
  // home directory is still the temporary one. The file is closed before its directory is removed,
  // and the pointer is cleared so that the next test does not get a closed cache.
  void TearDown() override {
    component::profile::cachefile::Cache()->Close();
    component::profile::cachefile::SetCache(nullptr);
    constant::SetHomeDir(oldHome_);
    std::error_code ec;
    fs::remove_all(home_, ec);
    log::SetOutput(nullptr);
  }
  // The name is fixed to "p". Stored usage texts and connection chains in the tests below must use
  // the same name to be matched with this provider.
  Result<cp::ProxyProviderPtr> Parse(const std::string& entry) {
    return ParseProxyProvider("p", Json::parse(entry));
  }
  // Turns success into the text "ok", so that a table can hold good and bad entries in one column.
  std::string Error(const std::string& entry) {
    auto r = Parse(entry);
    return r ? "ok" : r.error().Message();
  }
  // The stream is a temporary, closed at the end of its statement. The bytes are thus in the file
  // before the function returns, and an Update straight after it reads the full content.
  void WriteFile(const std::string& rel, const std::string& bytes) {
    fs::create_directories((home_ / rel).parent_path());
    std::ofstream(home_ / rel, std::ios::binary) << bytes;
  }
  static std::vector<std::string> Names(const cp::ProxyProvider& p) {
    std::vector<std::string> out;
    for (const auto& x : p.Proxies()) out.push_back(x->Name());
    return out;
  }
  // A function that returns a value cannot use ASSERT, so a failed marshal is recorded with EXPECT
  // and yields a null Json for the caller to go on with.
  static Json View(const cp::ProxyProvider& p) {
    auto text = MarshalJSON(p);
    EXPECT_TRUE(text) << text.error().Message();
    return text ? Json::parse(*text) : Json();
  }

  fs::path home_;
  std::string oldHome_;
};

TEST_F(Providers, EntryErrors) {
  // An empty want accepts any error. The last entry is "ok" although its file does not exist,
  // because parsing an entry does not read the file. Paths are resolved against the home directory
  // before the check: "a/../../x" goes into a, back to home, then to its parent, which gives
  // <parent>/x.
  struct Case {
    std::string entry, want;
  } cases[] = {
      {R"({"type":"http","url":"http://127.0.0.1:1/s","path":"../x"})",
       "path is not subpath of home directory: " + home_.parent_path().string() + "/x"},
      // A file provider's path is held inside the home directory too.
      {R"({"type":"file","path":"/etc/hosts"})",
       "path is not subpath of home directory: /etc/hosts"},
      {R"({"type":"file","path":"a/../../x"})",
       "path is not subpath of home directory: " + home_.parent_path().string() + "/x"},
      {R"({"type":"HTTP","url":"http://127.0.0.1:1/s"})", "unsupport vehicle type: HTTP"},
      {R"({"url":"http://127.0.0.1:1/s"})", "key 'type' missing"},
      {R"({"type":null})", "key 'type' missing"},
      {R"({"type":"inline","payload":[]})", "file doesn't have any proxy"},
      {R"({"type":"inline","filter":"Z","payload":[{"name":"a","type":"direct"}]})",
       "doesn't match any proxy, please check your filter"},
      {R"({"type":"inline","payload":[{"name":"a","type":"nope"}]})", ""},
      {R"({"type":"inline","exclude-filter":"(","payload":[{"name":"a","type":"direct"}]})", ""},
      {R"({"type":"inline","override":{"proxy-name":[{"pattern":"(","target":"x"}]},
          "payload":[{"name":"a","type":"direct"}]})",
       ""},
      {R"({"type":"inline","health-check":{"expected-status":"x"},
          "payload":[{"name":"a","type":"direct"}]})",
       ""},
      {R"({"type":"inline","health-check":{"interval":"often"}})", ""},
      {R"({"type":"file","path":"sub/x.yaml"})", "ok"},
  };
  for (const auto& c : cases) {
    std::string got = Error(c.entry);
    if (c.want.empty())
      EXPECT_NE(got, "ok") << c.entry;
    else
      EXPECT_EQ(got, c.want) << c.entry;
  }
  // The payload is empty as well, so this also fixes the order: the pattern is compiled before the
  // proxies are counted. rfind with position 0 tests for a prefix; the rest of the message is left
  // open because it carries the details of the regex failure.
  EXPECT_EQ(Error(R"({"type":"inline","exclude-filter":"(","payload":[]})")
                .rfind("invalid excludeFilter regex: ", 0),
            0u);
  auto r = Parse(R"({"type":"file","path":"/etc/hosts"})");
  ASSERT_FALSE(r);
  // The message with the path wraps an inner error without it, so the cause can be recognised
  // whatever the path was.
  ASSERT_EQ(r.error().Unwrap().size(), 1u);
  EXPECT_EQ(r.error().Unwrap()[0].Message(), "path is not subpath of home directory");
}

TEST_F(Providers, SkipSafePathCheckAllowsAnyPath) {
  ::setenv("SKIP_SAFE_PATH_CHECK", "1", 1);
  // The variable takes effect through InitPath, so InitPath runs after each change of it. The home
  // directory is set again each time so that the entries resolve against the temporary one.
  constant::InitPath();
  constant::SetHomeDir(home_.string());
  // Results are stored first and compared only after the environment is restored, so a mismatch
  // cannot leave the check switched off for later tests. The last line confirms that it is on
  // again.
  std::string file = Error(R"({"type":"file","path":"/etc/hosts"})");
  std::string http = Error(R"({"type":"http","url":"http://127.0.0.1:1/s","path":"../x"})");
  ::unsetenv("SKIP_SAFE_PATH_CHECK");
  constant::InitPath();
  constant::SetHomeDir(home_.string());
  EXPECT_EQ(file, "ok");
  EXPECT_EQ(http, "ok");
  EXPECT_NE(Error(R"({"type":"file","path":"/etc/hosts"})"), "ok");
}

TEST_F(Providers, HealthCheckEntry) {
  const std::string payload = R"("payload":[{"name":"a","type":"direct"}])";
  auto on = Parse(R"({"type":"inline","health-check":{"enable":true,"url":"http://127.0.0.1:1/t",
                      "expected-status":"204/200-202"},)" +
                  payload + "}");
  ASSERT_TRUE(on) << on.error().Message();
  // The reference points into the provider held by the result, so it is valid as long as that
  // result lives. The entry gives no interval, timeout or lazy, so the next three lines read the
  // defaults 300, 5000 and true.
  auto& hc = *dynamic_cast<InlineProvider&>(**on).GetHealthCheck();
  EXPECT_EQ(hc.Interval().count(), 300);
  EXPECT_EQ(hc.Timeout().count(), 5000);
  EXPECT_TRUE(hc.Lazy());
  EXPECT_TRUE(hc.Started());
  // The ranges come back in the order they were written, not sorted.
  EXPECT_EQ(View(**on)["expectedStatus"], "204/200-202");

  // Not enabled: no periodic checks, but the address is kept. Keys read in any case, and
  // numbers from texts.
  auto off = Parse(R"({"type":"inline","Health-Check":{"interval":"60","url":"http://h/t",
                       "lazy":false,"timeout":700},)" +
                   payload + "}");
  ASSERT_TRUE(off) << off.error().Message();
  auto& hc2 = *dynamic_cast<InlineProvider&>(**off).GetHealthCheck();
  // The entry asks for "60", but without enable the interval becomes 0, and so no timer starts.
  EXPECT_EQ(hc2.Interval().count(), 0);
  EXPECT_FALSE(hc2.Started());
  EXPECT_FALSE(hc2.Lazy());
  EXPECT_EQ(hc2.Timeout().count(), 700);
  auto view = View(**off);
  EXPECT_EQ(view["testUrl"], "http://h/t");
  EXPECT_EQ(view["expectedStatus"], "*");
}

TEST_F(Providers, InlineFiltersAndOverridesFromTheEntry) {
  auto p = Parse(R"({"type":"inline","filter":"A`B","exclude-type":"SOCKS5|http",
    "dialer-proxy":"D1",
    "override":{"additional-prefix":"P-","additional-suffix":"-S","dialer-proxy":"D2",
                "udp":false,"interface-name":"eth9","routing-mark":"7",
                "proxy-name":[{"pattern":"S$","target":"T"}]},
    "payload":[{"name":"B1","type":"direct"},{"name":"A1","type":"direct"},
               {"name":"AB","type":"direct"},{"name":"A2","type":"Socks5","server":"h","port":1},
               {"name":"A1","type":"direct"}]})");
  ASSERT_TRUE(p) << p.error().Message();
  // The backtick separates two patterns, and the list follows the patterns before the payload
  // order: A takes A1 and AB, then B adds B1. A2 is dropped because the excluded type matches in
  // any case, and the repeated A1 and AB appear once. The rename runs after prefix and suffix: A1
  // becomes P-A1-S, whose final S turns into T. Run earlier, it would find no S to replace.
  EXPECT_EQ(Names(**p), (std::vector<std::string>{"P-A1-T", "P-AB-T", "P-B1-T"}));
  auto info = (*p)->Proxies()[0]->GetProxyInfo();
  EXPECT_EQ(info.Interface, "eth9");
  EXPECT_EQ(info.RoutingMark, 7);
  auto view = View(**p);
  EXPECT_EQ(view["vehicleType"], "Inline");
  EXPECT_EQ(view["proxies"].size(), 3u);
  EXPECT_FALSE(view.contains("subscriptionInfo"));
  EXPECT_EQ((*p)->Version(), 0u);
  // Update changes only the time.
  auto before = view["updatedAt"];
  ASSERT_TRUE(runtime::RunSync((*p)->Update()));
  auto after = View(**p);
  EXPECT_NE(after["updatedAt"], before);
  // With the old time copied back, the whole views can be compared, which shows that no other key
  // changed.
  after["updatedAt"] = before;
  EXPECT_EQ(after, view);
}

TEST_F(Providers, FileProviderLoadsWatchesAndRefusesBadContent) {
  auto p = Parse(R"({"type":"file","path":"sub/x.yaml","interval":5})");
  ASSERT_TRUE(p) << p.error().Message();
  auto& set = dynamic_cast<ProxySetProvider&>(**p);
  // The relative path is resolved against the home directory.
  EXPECT_EQ(set.Vehicle()->Path(), (home_ / "sub/x.yaml").string());
  EXPECT_EQ(set.VehicleType(), cp::VehicleType::File);
  // Before the first load: empty, the zero time, no usage record.
  auto view = View(set);
  EXPECT_EQ(view["vehicleType"], "File");
  EXPECT_EQ(view["proxies"], Json::array());
  EXPECT_EQ(view["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(view.contains("subscriptionInfo"));

  // A missing file fails the first load and leaves the provider empty.
  EXPECT_FALSE(runtime::RunSync(set.Initial()));
  EXPECT_EQ(set.Count(), 0);

  WriteFile("sub/x.yaml", "other: 1\n");
  // The failed Initial does not block later updates. A document without the field and one with an
  // empty list are told apart by their messages.
  auto r = runtime::RunSync(set.Update());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file must have a `proxies` field");
  WriteFile("sub/x.yaml", "proxies: []\n");
  r = runtime::RunSync(set.Update());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file doesn't have any proxy");
  // The version counts published lists, so the failed reads leave it at 0.
  EXPECT_EQ(set.Version(), 0u);

  WriteFile("sub/x.yaml", "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n");
  ASSERT_TRUE(runtime::RunSync(set.Update()));
  EXPECT_EQ(Names(set), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.Version(), 1u);
  // Publishing a list also hands it to the health check, so the check covers the proxies now in
  // use.
  EXPECT_EQ(set.GetHealthCheck()->GetProxies()->size(), 2u);
  EXPECT_NE(View(set)["updatedAt"], "0001-01-01T00:00:00Z");
  // Unchanged content keeps list and version.
  ASSERT_TRUE(runtime::RunSync(set.Update()));
  EXPECT_EQ(set.Version(), 1u);
  // Bad content later keeps the previous list.
  WriteFile("sub/x.yaml", "\t{[");
  EXPECT_FALSE(runtime::RunSync(set.Update()));
  EXPECT_EQ(set.Count(), 2);
  // A side update is parsed, written and published.
  auto side =
      runtime::RunSync(set.Fetcher()->SideUpdate("proxies:\n  - {name: c, type: direct}\n"));
  ASSERT_TRUE(side) << side.error().Message();
  EXPECT_EQ(Names(set), (std::vector<std::string>{"c"}));
  // Two lists were published, {a, b} and {c}; the unchanged read and the broken one did not count.
  EXPECT_EQ(set.Version(), 2u);
}

TEST_F(Providers, NewListStartsOneCheckRun) {
  // Declared before the provider, so it is destroyed after it and the checks have a server for as
  // long as the provider lives.
  CountingServer server;
  WriteFile("list.yaml", "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n");
  auto p = Parse(R"({"type":"file","path":"list.yaml","health-check":{"enable":true,"url":")" +
                 server.Url("/t") + R"("}})");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(runtime::RunSync((*p)->Initial()));
  // The run is a task of its own: it cannot be awaited, only seen at the server.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       server.Count("/t") < 2 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
  }
  // Two proxies, one request each; a second run would bring the count to 4.
  EXPECT_EQ(server.Count("/t"), 2);
  // A check asked for now joins that run (the 1 s guard).
  runtime::RunSync((*p)->HealthCheck());
  EXPECT_EQ(server.Count("/t"), 2);
}

// A tracked connection whose chain is known.
class FakeTracker final : public tunnel::statistic::Tracker {
 public:
  // Each tracker gets a UUID of its own, so two of them in the manager have different IDs.
  explicit FakeTracker(constant::Chain chain) : chain_(std::move(chain)) {
    info_.UUID = utils::NewUUIDV4();
  }
  std::string ID() const override { return info_.UUID.String(); }
  const tunnel::statistic::TrackerInfo& Info() const override { return info_; }
  // The tracker takes itself out of the manager; otherwise the process-wide manager would still
  // list it after the test.
  void Close() override {
    closed = true;
    tunnel::statistic::DefaultManager().Leave(*this);
  }
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }
  bool closed = false;

 private:
  constant::Chain chain_;
  tunnel::statistic::TrackerInfo info_;
};

TEST_F(Providers, InitialReadsStoredUsageAndClosesItsConnections) {
  WriteFile("list.yaml", "proxies:\n  - {name: a, type: direct}\n");
  // Written before Initial, which reads it. A file provider receives no response headers, so the
  // usage seen below can only come from the cache.
  component::profile::cachefile::Cache()->SetSubscriptionInfo("p", "upload=7; total=9");
  // The provider's name stands in the middle of the chain, so a match on the first element alone
  // would miss it. The other chain shares the proxy "a" but not "p", which shows that a common
  // proxy name is not enough to be closed.
  auto through = std::make_shared<FakeTracker>(constant::Chain{"a", "p", "GLOBAL"});
  auto other = std::make_shared<FakeTracker>(constant::Chain{"a", "q"});
  tunnel::statistic::DefaultManager().Join(through);
  tunnel::statistic::DefaultManager().Join(other);
  auto p = Parse(R"({"type":"file","path":"list.yaml"})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(runtime::RunSync((*p)->Initial()));
  EXPECT_EQ((*p)->Count(), 1);
  EXPECT_TRUE(through->closed);
  EXPECT_FALSE(other->closed);
  other->Close();
  // Fields absent from the stored text, here download and expire, are shown as 0.
  EXPECT_EQ(View(**p)["subscriptionInfo"],
            Json::parse(R"({"Upload":7,"Download":0,"Total":9,"Expire":0})"));
}

// The processes whose parent is `pid`.
std::vector<int> Children(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string n = e.path().filename().string();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ")" is the reliable mark. From "812 (nginx) S 800 ..." the text two characters on is "S
    // 800 ...", which gives state S and parent 800. A process that ended after the listing yields
    // an empty text and is skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != "Z") out.push_back(std::stoi(n));
  }
  return out;
}

// One GET on 127.0.0.1: the response head.
std::string Head(std::uint16_t port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    (void)::write(s, req.data(), req.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) out.append(buf, n);
  }
  ::close(s);
  return out.substr(0, out.find("\r\n\r\n"));
}

// A subscription served by nginx with an entity tag and the usage header; the header changes
// with a reload of nginx's configuration while the content stays.
TEST_F(Providers, DownloadFromNginxWithEntityTagAndUsage) {
  testing::Nginx nginx;
  // The reload below is a signal to nginx's master process, which replaces its workers, so the
  // server must run with one.
  nginx.UseMasterProcess();
  std::uint16_t port = testing::FreePort();
  nginx.Write("www/sub.yaml",
              "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n");
  // Each access log line is the path and the status, as in "/sub.yaml|304", which is searched for
  // below. "always" puts the usage header on error responses too; the later /probe request needs
  // that, since no such file exists and nginx answers 404.
  std::string conf = Sprintf(
      " log_format v '$request_uri|$status';\n"
      " access_log $DIR/access.log v;\n"
      " server { listen 127.0.0.1:%d; root $DIR/www;\n"
      "  add_header subscription-userinfo \"upload=1; download=2; total=3; expire=4\" always; }\n",
      port);
  std::string why;
  if (!nginx.Start(conf, {{"127.0.0.1", port}}, why)) {
    // A missing or unusable nginx fails the test in CI but only skips it elsewhere.
    if (testing::InCI()) FAIL() << "nginx cannot start: " << why;
    GTEST_SKIP() << "nginx cannot start: " << why;
  }
  component::resource::SetETag(true);
  component::resource::SetETagStore(component::resource::CacheFileETagStore());
  // A failed ASSERT returns from the middle of the test, so the settings are restored by a
  // destructor. It runs before TearDown, which means the tag store is detached before the cache
  // file is closed.
  struct Reset {
    ~Reset() {
      component::resource::SetETag(false);
      component::resource::SetETagStore(nullptr);
    }
  } reset;

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sub.yaml";
  auto p = Parse(R"({"type":"http","url":")" + url + R"("})");
  ASSERT_TRUE(p) << p.error().Message();
  auto& set = dynamic_cast<ProxySetProvider&>(**p);
  EXPECT_EQ(set.VehicleType(), cp::VehicleType::HTTP);
  auto first = runtime::RunSync(set.Initial());
  ASSERT_TRUE(first) << first.error().Message();
  // Without a path in the entry, the copy's name is derived from the url.
  const fs::path copy = home_ / "proxies" / utils::MD5Hex(url);
  EXPECT_EQ(set.Vehicle()->Path(), copy.string());
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(Names(set), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.Version(), 1u);
  auto view = View(set);
  EXPECT_EQ(view["vehicleType"], "HTTP");
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(view["subscriptionInfo"].dump(), R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
  EXPECT_EQ(component::profile::cachefile::Cache()->GetSubscriptionInfo("p"),
            "upload=1; download=2; total=3; expire=4");

  // upload=5, and a reload.
  std::string text = nginx.Read("nginx.conf");
  // Only the header value changes. The served file is untouched, so its entity tag stays the same
  // and the next download can be answered with 304.
  text.replace(text.find("upload=1"), 8, "upload=5");
  nginx.Write("nginx.conf", text);
  // nginx cannot be awaited: its pid file may follow its listening socket, and the reload is
  // seen when it answers with the new header.
  std::string pid;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       pid.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    pid = nginx.Read("nginx.pid");
  ASSERT_FALSE(pid.empty());
  const int master = std::stoi(pid);
  // The workers are noted before the signal, as they are what the loop below waits to see
  // disappear.
  auto old = Children(master);
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(::kill(master, SIGHUP), 0);
  // Reloaded once the workers that still accept under the old configuration are gone.
  bool reloaded = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !reloaded && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    auto now = Children(master);
    // The test for an empty list is needed because none_of is true for no elements: a moment
    // without workers would pass as a finished reload. With old workers {801}, the lists {801,
    // 805} and {} keep waiting, and {805} ends the loop.
    reloaded = !now.empty() && std::none_of(now.begin(), now.end(), [&](int c) {
      return std::find(old.begin(), old.end(), c) != old.end();
    });
  }
  ASSERT_TRUE(reloaded) << nginx.Read("error.log");
  // Confirms the new header before the provider asks again; otherwise a wrong usage value below
  // could not be told from a reload that had no effect.
  EXPECT_NE(Head(port, "/probe").find("upload=5"), std::string::npos);

  auto second = runtime::RunSync(set.Update());
  ASSERT_TRUE(second) << second.error().Message();
  // nginx logs a request after answering it.
  bool notModified = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !notModified && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    notModified = nginx.Read("access.log").find("/sub.yaml|304") != std::string::npos;
  EXPECT_TRUE(notModified) << nginx.Read("access.log");
  EXPECT_EQ(Names(set), (std::vector<std::string>{"a", "b"}));
  // A 304 publishes no list, so the version stays at 1, while the headers of that same response
  // still bring the usage from 1 to 5, in the view and in the cache file.
  EXPECT_EQ(set.Version(), 1u);
  EXPECT_EQ(View(set)["subscriptionInfo"]["Upload"], 5);
  EXPECT_EQ(component::profile::cachefile::Cache()->GetSubscriptionInfo("p"),
            "upload=5; download=2; total=3; expire=4");

  // A relative path keeps the copy under the home directory.
  auto named = Parse(R"({"type":"http","url":")" + url + R"(","path":"sub/x.yaml"})");
  ASSERT_TRUE(named) << named.error().Message();
  ASSERT_TRUE(runtime::RunSync((*named)->Initial()));
  EXPECT_TRUE(fs::exists(home_ / "sub" / "x.yaml"));
}

}  // namespace
}  // namespace veyra::adapter::provider
