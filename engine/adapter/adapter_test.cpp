/*
 * Exercises the wrapper that NewProxy puts around an outbound: the JSON it produces, its overall
 * and per-URL delay histories, its alive state and the hook told of test results. The plain tests
 * stay off the network, while those on the fixture send requests over loopback to one nginx shared
 * by the suite. The hook, the unified-delay switch and the log output are set through free
 * functions and outlive a test, so TearDown resets all three after each fixture test.
 */
#include "engine/adapter/adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/common/net/cert.h"
#include "engine/common/runtime/sync.h"
#include "engine/common/utils/timefmt.h"
#include "engine/log/log.h"
#include "tests/support/nginx.h"

namespace veyra::adapter {
namespace {

namespace fs = std::filesystem;
using constant::ExpectedStatus;
using utils::Range;

// Debian's nginx on loopback with its own configuration: every request gets a 301; under
// /close the connection is closed after the response; the TLS port has a self-signed pair.
class Nginx {
 public:
  // Both ports are picked first because the configuration text has to name them and the tests
  // build their URLs from them later. On failure the reason comes back in `why`.
  bool Start(std::string& why) {
    port = veyra::testing::FreePort();
    tlsPort = veyra::testing::FreePort();
    // The two %d take `port` and `tlsPort` in that order; swapped, TLS would answer on the port
    // that Url() names with http.
    std::string conf = Sprintf(
        " access_log off;\n"
        " server { listen 127.0.0.1:%d;\n"
        "  location / { return 301 http://127.0.0.1/; }\n"
        "  location /close { keepalive_timeout 0; return 301 http://127.0.0.1/; } }\n"
        " server { listen 127.0.0.1:%d ssl;\n"
        "  ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem;\n"
        "  return 301 http://127.0.0.1/; }\n",
        port, tlsPort);
    return n_.Start(conf, {{"127.0.0.1", port}, {"127.0.0.1", tlsPort}}, why);
  }
  // Names the plain port only; the TLS test builds its own URL from `tlsPort`.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  std::uint16_t port = 0, tlsPort = 0;

 private:
  veyra::testing::Nginx n_;
};

class URLTestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx;
    std::string why;
    // A failed start is not reported here: nginx_ stays null and the reason waits in why_ for
    // SetUp to act on.
    if (!nginx_->Start(why)) {
      delete nginx_;
      nginx_ = nullptr;
      why_ = why;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    // Without a server a CI run fails, so the missing coverage is noticed, while a developer's
    // machine only skips. CI must be exactly "true"; a value such as "1" also skips. Either way
    // the test body, which dereferences nginx_, does not run.
    if (!nginx_) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "nginx cannot start: " << why_;
      GTEST_SKIP() << "nginx cannot start: " << why_;
    }
    // The mutex allows the hook to be called from a thread other than the test's own.
    SetDelayHook([this](const std::string& url, const std::string& name, std::uint16_t d) {
      std::lock_guard lock(mu_);
      hooks_.push_back({url, name, d});
    });
  }
  void TearDown() override {
    // The hook captures this fixture, so it has to be removed before the fixture is destroyed.
    SetDelayHook(nullptr);
    UnifiedDelay().store(false);
    log::SetOutput(nullptr);
  }
  // Runs the URLTest coroutine to its end before returning. Leaving out `e` sets no expected
  // status ranges.
  Result<std::uint16_t> Test(Proxy& p, const std::string& url, ExpectedStatus e = {}) {
    return runtime::RunSync(p.URLTest(context::Context::Background(), url, e));
  }
  struct Hook {
    std::string url, name;
    std::uint16_t delay;
  };
  // Returns a copy made under the lock, so callers can index it without holding mu_.
  std::vector<Hook> Hooks() {
    std::lock_guard lock(mu_);
    return hooks_;
  }

  static Nginx* nginx_;
  static std::string why_;
  std::mutex mu_;
  std::vector<Hook> hooks_;
};
Nginx* URLTestTest::nginx_ = nullptr;
std::string URLTestTest::why_;

TEST(Proxy, UntestedWrapper) {
  auto p = NewProxy(outbound::NewDirect());
  // ordered_json keeps the keys in the order of the text, so the comparison below also checks that
  // the wrapper writes them sorted. Plain json would sort them itself and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(*p->MarshalJSON());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id",
                                            "interface", "mptcp", "name", "routing-mark", "smux",
                                            "tfo", "type", "udp", "uot", "xudp"}));
  EXPECT_EQ(j["history"].dump(), "[]");
  EXPECT_EQ(j["extra"].dump(), "{}");
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["name"], "DIRECT");
  EXPECT_EQ(j["type"], "Direct");
  EXPECT_EQ(j["udp"], true);
  EXPECT_EQ(j["routing-mark"], 0);
  // A URL that was never tested counts as alive yet has no delay, so callers cannot take "alive"
  // to mean "measured".
  EXPECT_TRUE(p->AliveForTestUrl("http://any/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://any/"), kNoDelay);
  EXPECT_TRUE(p->GetDelayHistory().empty());
}

// A group-like outbound with keys of its own, some of them the wrapper's.
class Grouped final : public outbound::Base {
 public:
  Grouped() : Base({.Name = "G", .Type = constant::AdapterType::Selector, .UDP = true}) {}
  // "name" and "alive" clash with the wrapper's own keys, "now", "all" and "z" do not, and "z"
  // holds its keys out of order to show whether nested objects get sorted.
  Result<std::string> MarshalJSON() const override {
    return std::string(R"({"type":"Selector","now":"a","name":"inner","alive":false,)"
                       R"("all":["b","a"],"z":{"y":1,"x":2}})");
  }
};

TEST(Proxy, GroupKeysMergeAndTheWrapperWins) {
  // Compared as raw text so that order counts: "inner" gives way to "G" and false to true, z's
  // keys come out sorted, and the array keeps "b" before "a".
  auto j = *NewProxy(std::make_shared<Grouped>())->MarshalJSON();
  EXPECT_EQ(j, R"({"alive":true,"all":["b","a"],"dialer-proxy":"","extra":{},"history":[],)"
               R"("interface":"","mptcp":false,"name":"G","now":"a","routing-mark":0,"smux":false,)"
               R"("tfo":false,"type":"Selector","udp":true,"uot":false,"xudp":false,)"
               R"("z":{"x":2,"y":1}})");
}

TEST(Proxy, DelayNeverReachesTheNoDelayValue) {
  using std::chrono::milliseconds;
  EXPECT_EQ(DelayOf(std::chrono::microseconds(999)), 0);  // truncated
  // 65534 is the longest delay that passes unchanged. From 65535 on the result is held at 65534,
  // so a slow answer cannot be mistaken for kNoDelay.
  EXPECT_EQ(DelayOf(milliseconds(65534)), 65534);
  EXPECT_EQ(DelayOf(milliseconds(65535)), 65534);
  EXPECT_EQ(DelayOf(milliseconds(70000)), 65534);  // would wrap to 4464 in 16 bits
}

TEST(Proxy, UrlToMetadata) {
  struct Case {
    std::string url, host;
    std::uint16_t port;
  } ok[] = {
      {"http://a.example/x", "a.example", 80},
      {"https://a.example", "a.example", 443},
      {"https://a.example:8443/p?q=1", "a.example", 8443},
      {"http://[::1]:81/", "::1", 81},
      {"ftp://h:21", "h", 21},
  };
  for (const auto& c : ok) {
    // Host keeps even the literal ::1, without its brackets, and DstIP stays unset for all of
    // these URLs.
    auto m = UrlToMetadata(c.url);
    ASSERT_TRUE(m) << c.url;
    EXPECT_EQ((*m)->Host, c.host) << c.url;
    EXPECT_EQ((*m)->DstPort, c.port) << c.url;
    EXPECT_FALSE((*m)->DstIP.IsValid());
  }
  auto bad = UrlToMetadata("ftp://x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ftp://x scheme not Support");
  // 70000 does not fit in 16 bits and is refused rather than wrapped.
  EXPECT_FALSE(UrlToMetadata("http://h:70000/"));
}

TEST_F(URLTestTest, RedirectAndExpectedStatus) {
  auto p = NewProxy(outbound::NewDirect());
  auto url = nginx_->Url("/");
  // Any status is fine without expected ranges; the redirect is not followed.
  auto d = Test(*p, url);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(url));

  // The server answers 301, outside 200-200. The request itself worked, so the call still returns
  // a delay and the proxy as a whole stays alive; only this URL is marked dead.
  auto want200 = ExpectedStatus({Range<std::uint16_t>{200, 200}});
  auto url2 = nginx_->Url("/only-200");
  auto d2 = Test(*p, url2, want200);
  ASSERT_TRUE(d2) << d2.error().Message();
  EXPECT_TRUE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(url2));
  EXPECT_EQ(p->LastDelayForTestUrl(url2), kNoDelay);
  auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_FALSE(extra[url2].Alive);
  ASSERT_EQ(extra[url2].History.size(), 1u);
  // For the URL's own history an unexpected status is stored as delay 0, while the wrapper's
  // history and the hook get the measured value.
  EXPECT_EQ(extra[url2].History[0].Delay, 0);
  EXPECT_EQ(p->GetDelayHistory().back().Delay, *d2);  // the wrapper keeps the delay

  auto hooks = Hooks();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[1].url, url2);
  EXPECT_EQ(hooks[1].name, "DIRECT");
  EXPECT_EQ(hooks[1].delay, *d2);

  // The JSON now holds both histories, entries keyed "time" then "delay".
  auto j = nlohmann::ordered_json::parse(*p->MarshalJSON());
  // Tests of different URLs share the one wrapper history, hence two entries here against one per
  // URL under "extra".
  ASSERT_EQ(j["history"].size(), 2u);
  auto e = j["history"][0];
  EXPECT_EQ(e.begin().key(), "time");
  EXPECT_EQ(e["time"], utils::FormatRFC3339Nano(p->GetDelayHistory()[0].Time));
  EXPECT_EQ(j["extra"][url2].begin().key(), "alive");
  EXPECT_EQ(j["extra"][url2]["alive"], false);
}

TEST_F(URLTestTest, HistoryKeepsTheTenNewest) {
  auto p = NewProxy(outbound::NewDirect());
  std::vector<constant::DelayHistory> all;
  // Eleven tests are one more than the history holds. Each newest entry is copied at once, so
  // all[0] is still known after the wrapper has dropped it.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(Test(*p, nginx_->Url("/")));
    all.push_back(p->GetDelayHistory().back());
  }
  auto h = p->GetDelayHistory();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front().Time, all[1].Time);  // tests 2 to 11
  EXPECT_EQ(h.back().Time, all[10].Time);
  // The per-URL history has the same limit of ten.
  EXPECT_EQ(p->ExtraDelayHistories()[nginx_->Url("/")].History.size(), 10u);
}

TEST_F(URLTestTest, FailuresRecordDeadEntries) {
  // A wrong scheme, a refused dial, and TLS to a certificate outside the trust store.
  auto p = NewProxy(outbound::NewDirect());
  // This fails before anything is dialled, and still leaves a dead entry with delay 0 and calls
  // the hook.
  auto r = Test(*p, "ftp://x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ftp://x scheme not Support");
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl("ftp://x"));
  EXPECT_EQ(p->GetDelayHistory().back().Delay, 0);

  // A bare Base has no dialling of its own, so the test ends with its "no support" error.
  auto noDial = NewProxy(std::make_shared<outbound::Base>(outbound::BaseParams{.Name = "none"}));
  auto r2 = Test(*noDial, nginx_->Url("/"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "no support");

  auto tlsUrl = "https://127.0.0.1:" + std::to_string(nginx_->tlsPort) + "/";
  auto r3 = Test(*p, tlsUrl);
  ASSERT_FALSE(r3);
  EXPECT_NE(r3.error().Message().find("certificate verify failed"), std::string::npos)
      << r3.error().Message();

  auto hooks = Hooks();
  ASSERT_EQ(hooks.size(), 3u);
  // Failures reach the hook too, as delay 0, in the order the tests ran; the second came from the
  // proxy named "none".
  for (const auto& h : hooks) EXPECT_EQ(h.delay, 0) << h.url;
  EXPECT_EQ(hooks[1].name, "none");
}

TEST_F(URLTestTest, UnifiedDelaySecondRequest) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  UnifiedDelay().store(true);
  auto p = NewProxy(outbound::NewDirect());
  // Keep-alive: both requests go over the one connection.
  ASSERT_TRUE(Test(*p, nginx_->Url("/")));
  {
    // The lock is scoped because the log sink takes the same mutex: held into the next test, it
    // would block the line that test logs.
    std::lock_guard lock(mu);
    EXPECT_TRUE(lines.empty());
  }
  // The server closes after the first response: the second fails, the test still succeeds.
  auto url = nginx_->Url("/close");
  auto d = Test(*p, url);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(url));
  std::lock_guard lock(mu);
  // The failed second request gives two lines, first the reason with proxy name and URL, then the
  // advice to use HTTPS.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DIRECT failed to get the second response from " + url + ": "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("It is recommended to use HTTPS"), std::string::npos);
}

}  // namespace
}  // namespace veyra::adapter
