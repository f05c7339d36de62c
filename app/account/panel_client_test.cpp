/*
 * Drives a PanelClient over real sockets against a scripted fake panel and checks what it sends,
 * returns, stores and logs. A test scripts a route, awaits the client's coroutine, then compares
 * the error text, the client's user and plan, and the raw requests the panel recorded. A fetch
 * result has two layers: the outer optional must hold a value, the inner one is empty on success
 * and holds the error text otherwise. Tests that move the clock first wait for the request to
 * arrive, so the timer under test is already running. The TLS tests put nginx between client and
 * panel to check the certificate.
 */
#include "app/account/panel_client.h"

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QSslConfiguration>
#include <cstdlib>

#include "app/account/test_fixture.h"
#include "tests/support/nginx.h"

namespace veyra::app::account {
namespace {

using namespace testing;

TEST(PanelAddress, OnlyTheSchemesDefaultPortGoes) {
  struct Case {
    const char* domain;
    // None falls back to "api/v1", as the expected addresses show; "panel/v2" takes its place
    // whole.
    std::optional<std::string> apiPath;
    const char* url;
  };
  const Case cases[] = {
      {"https://p.test:443", std::nullopt, "https://p.test/api/v1/user/info"},
      {"http://p.test:80", std::nullopt, "http://p.test/api/v1/user/info"},
      {"http://p.test:443", std::nullopt, "http://p.test:443/api/v1/user/info"},
      {"https://p.test:80", std::nullopt, "https://p.test:80/api/v1/user/info"},
      {"https://p.test:8443", "panel/v2", "https://p.test:8443/panel/v2/user/info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    ClientFixture f;
    f.Select(c.domain, c.apiPath);
    EXPECT_EQ(f.client->routeUrl({"user", "info"}).toString().toStdString(), c.url);
  }
  // With no domain selected a route can still be built: the scheme is http and the path starts
  // with the default API path.
  ClientFixture none;
  EXPECT_EQ(none.client->panelBaseAddress().scheme, "http");
  EXPECT_EQ(none.client->routeUrl({"user", "info"}).path(), "/api/v1/user/info");
}

// The client fixture is a base and the panel a member, so the client is built before the fake
// panel starts and is destroyed after it is gone.
class PanelOverFake : public ::testing::Test, public ClientFixture {
 protected:
  void SetUp() override {
    // Port 0 means the peer process never came up, so its output lines are put in the message.
    if (panel.Port() == 0) PEER_UNAVAILABLE("fake_panel.py did not start: " + panel.Server().Lines());
    // Selecting the fake's origin makes routeUrl produce addresses on the port it happens to
    // listen on.
    Select(panel.Origin());
  }
  void SignIn() { client->setSignIn("tok", "AUTH-SECRET"); }
  veyra::testing::FakePanel panel{VEYRA_FAKE_PANEL, {}};
};

TEST_F(PanelOverFake, UserInfoAnswers) {
  struct Case {
    const char* name;
    Json script;
    std::optional<std::string> result;  // none: success
    // Set where the text ends in a reason that the test does not spell out, such as a parser's
    // message.
    bool prefix = false;                // the result only starts so
  };
  // Two kinds of failure are told apart. A JSON object without "message" gives the bare text,
  // while an answer that cannot be read gives the text, a colon and a reason. The two 200 answers
  // with a missing or mistyped field count as unreadable as well.
  const Case cases[] = {
      {"success", Json::object(), std::nullopt},
      {"401 with message", {{"status", 401}, {"json", {{"message", "token expired"}}}},
       "token expired"},
      {"401 without message", {{"status", 401}, {"json", Json::object()}}, "获取用户信息失败"},
      {"401 without body", {{"status", 401}, {"body", ""}}, "获取用户信息失败: ", true},
      {"502 HTML", {{"status", 502}, {"body", "<html>bad gateway</html>"}}, "获取用户信息失败: ",
       true},
      {"data without uuid",
       {{"json", {{"data", {{"email", "a@b"}, {"transfer_enable", 1}}}}}},
       "获取用户信息失败: ", true},
      {"transfer_enable as text",
       {{"json", {{"data", {{"email", "a@b"}, {"transfer_enable", "1"}, {"uuid", "u"}}}}}},
       "获取用户信息失败: ", true},
  };
  SignIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The success case stores a user. Without this reset it would still be there in the later
    // cases, and the check that a failure stores none would fail.
    client->setCurrentUser(std::nullopt);
    Json script = c.script;
    script["route"] = "user/info";
    panel.Script(script);
    auto got = Await(client->fetchUserInfo());
    ASSERT_TRUE(got);
    if (!c.result) {
      EXPECT_EQ(*got, std::nullopt);
      ASSERT_TRUE(client->currentUser());
      // The script for this case holds nothing but the route, so this uuid comes from the fake
      // panel's own standard answer.
      EXPECT_EQ(client->currentUser()->uuid, "0c3e9a56-8f3e-4a55-9d0f-2f8a4f0e6c11");
      continue;
    }
    ASSERT_TRUE(*got);
    if (c.prefix) {
      EXPECT_EQ((*got)->rfind(*c.result, 0), 0u) << **got;
      // A bare prefix is not enough: some reason has to follow the colon.
      EXPECT_GT((*got)->size(), c.result->size());
    } else {
      EXPECT_EQ(**got, *c.result);
    }
    EXPECT_FALSE(client->currentUser());
  }
}

// The sign-in check comes before any traffic: the fetch returns its text and the panel's request
// list stays empty.
TEST_F(PanelOverFake, WithoutSignInNothingIsSent) {
  auto got = Await(client->fetchUserInfo());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "未登录");
  EXPECT_TRUE(panel.Requests().empty());
}

TEST_F(PanelOverFake, SubscriptionWritesTheUserInOrderAndTheCurrentPlan) {
  auto got = Await(client->fetchSubscription());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "未登录");
  EXPECT_TRUE(panel.Requests().empty());

  SignIn();
  PanelUser user;
  user.email = "old@example.test";
  user.uuid = "kept";
  client->setCurrentUser(user);
  testing::Captured captured;
  got = Await(client->fetchSubscription());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  ASSERT_TRUE(client->currentUser() && client->currentPlan());
  EXPECT_EQ(client->currentUser()->email, "user@example.test");
  EXPECT_EQ(client->currentUser()->subscribeUrl, "http://127.0.0.1/sub/one?token=subtoken");
  EXPECT_EQ(client->currentUser()->resetDay, 12);
  EXPECT_EQ(client->currentUser()->uuid, "kept");
  EXPECT_EQ((*client->currentPlan())["show"], 1);
  // A copy, so that the plan can be compared after the next answer has been applied.
  const Json plan = *client->currentPlan();

  // Without "plan" the current plan stays.
  Json data = {{"email", "next@example.test"}, {"transfer_enable", 5}, {"u", 1}, {"d", 2},
               {"token", "t"}, {"subscribe_url", "http://127.0.0.1/sub/two"}};
  panel.Script({{"route", "user/getSubscribe"}, {"json", {{"data", data}}}});
  got = Await(client->fetchSubscription());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(client->currentUser()->transferEnable, 5);
  // The answer above has no expiry, and the field must then be empty. This differs from the plan,
  // which keeps its earlier value when it is missing.
  EXPECT_EQ(client->currentUser()->expiredAt, std::nullopt);
  EXPECT_EQ(client->currentPlan(), plan);

  // A wrong kind stops the writes there: the email is written, the traffic is not.
  data = {{"email", "third@example.test"}, {"transfer_enable", "x"}, {"u", 9}};
  panel.Script({{"route", "user/getSubscribe"}, {"json", {{"data", data}}}});
  got = Await(client->fetchSubscription());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->rfind("获取订阅信息失败: ", 0), 0u) << **got;
  EXPECT_EQ(client->currentUser()->email, "third@example.test");
  EXPECT_EQ(client->currentUser()->transferEnable, 5);
  // The answer carried u = 9, but u is written after transfer_enable, where the writes stopped, so
  // the 1 of the previous answer remains. Reordering the writes in the client changes what a
  // half-read answer leaves behind.
  EXPECT_EQ(client->currentUser()->u, 1);
  EXPECT_NE(captured.Stop().find("Get subscribe error: "), std::string::npos);
}

// The same split as for the user info: a "message" text is passed on as it is, an object without
// one gives the bare text, and anything unreadable gives the text with a reason. A "message" that
// is a number counts as unreadable, not as missing.
TEST_F(PanelOverFake, SubscriptionFailureTexts) {
  struct Case {
    const char* name;
    Json script;
    std::string result;
    bool prefix = false;
  } cases[] = {
      {"500 with message", {{"status", 500}, {"json", {{"message", "m"}}}}, "m"},
      {"500 without message", {{"status", 500}, {"json", Json::object()}}, "获取订阅信息失败"},
      {"500 message not a text", {{"status", 500}, {"json", {{"message", 5}}}},
       "获取订阅信息失败: ", true},
      {"500 without body", {{"status", 500}, {"body", ""}}, "获取订阅信息失败: ", true},
      {"data not an object", {{"json", {{"data", "x"}}}}, "获取订阅信息失败: ", true},
      {"plan of a wrong kind", {{"json", {{"data", {{"email", "e"}, {"transfer_enable", 1},
                                                    {"u", 0}, {"d", 0}, {"token", "t"},
                                                    {"subscribe_url", "s"}, {"plan", 1}}}}}},
       "获取订阅信息失败: ", true},
  };
  SignIn();
  testing::Captured captured(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json script = c.script;
    // The route is added to a copy because all the cases share it.
    script["route"] = "user/getSubscribe";
    panel.Script(script);
    auto got = Await(client->fetchSubscription());
    ASSERT_TRUE(got && *got);
    if (c.prefix) {
      EXPECT_EQ((*got)->rfind(c.result, 0), 0u) << **got;
      EXPECT_GT((*got)->size(), c.result.size());
    } else {
      EXPECT_EQ(**got, c.result);
    }
  }
  // Checked once after the loop, so it covers the last case too, where the other fields are valid
  // and only the plan has the wrong kind.
  EXPECT_FALSE(client->currentPlan());
}

// Sends four requests that differ in route, host and selection state, then compares the headers
// the panel received. HeaderValues returns a list, so comparing it with a one-element vector also
// proves that the header was sent exactly once.
TEST_F(PanelOverFake, HeadersAndRefererOnlyForPanelHosts) {
  SignIn();
  // Before a selection: no Referer.
  client->setBootstrapConfig(std::nullopt);
  Await(client->send("GET", QUrl(QString::fromStdString(panel.Origin() + "/sub/one"))));
  // From here on the fake's host is the selected panel, which is what turns the Referer on for the
  // next two requests.
  Select(panel.Origin());
  Await(client->fetchUserInfo());
  Await(client->send("POST", client->routeUrl({"passport", "auth", "login"}),
                     Json{{"email", "a"}, {"password", "pw"}}));
  // Another host (localhost is not a panel host here): no Referer.
  Await(client->send("GET", QUrl(QString::fromStdString(
                                "http://localhost:" + std::to_string(panel.Port()) + "/sub/two"))));
  auto info = panel.Raw("user/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(HeaderValues(info[0], "User-Agent"),
            std::vector<std::string>{"BgVorne/v1.2.3 vorne-nimb Platform/macos"});
  // The header is the second argument of SignIn's call as it stands, with no scheme word before
  // it; the token "tok" is not used here.
  EXPECT_EQ(HeaderValues(info[0], "Authorization"), std::vector<std::string>{"AUTH-SECRET"});
  EXPECT_EQ(HeaderValues(info[0], "Referer"), std::vector<std::string>{panel.Origin()});
  auto login = panel.Raw("passport/auth/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(HeaderValues(login[0], "Content-Type"),
            std::vector<std::string>{"application/json; charset=utf-8"});
  // The login route gets no Authorization although the client is signed in at this point.
  EXPECT_TRUE(HeaderValues(login[0], "Authorization").empty());
  // sub/one went out before a selection, and sub/two went to the same port under another host
  // name, so only the name can explain the missing Referer.
  for (const char* route : {"sub/one", "sub/two"}) {
    auto raw = panel.Raw(route);
    ASSERT_EQ(raw.size(), 1u) << route;
    EXPECT_TRUE(HeaderValues(raw[0], "Referer").empty()) << route;
  }
}

TEST_F(PanelOverFake, SecretsNeverReachTheConsoleOrTheLogRing) {
  // Capturing starts before the sign-in, so output from each step below is examined.
  Captured captured;
  SignIn();
  Await(client->fetchUserInfo());
  Await(client->send("POST", client->routeUrl({"passport", "auth", "login"}),
                     Json{{"email", "a@b"}, {"password", "pw-SECRET"}}));
  Await(client->send("GET", QUrl(QString::fromStdString(panel.Origin() + "/sub/x?token=Q"))));
  AwaitVoid(client->saveRememberedLogin("a@b", "pw-SECRET"));
  // A refused connection takes the error path, whose log line must leave the query out as well.
  Await(client->send("GET", QUrl("http://127.0.0.1:1/refused?token=Q")));
  const std::string out = captured.Stop();
  // These two finds show that the requests really were logged. Without them the searches for
  // secrets would also pass on an empty capture.
  EXPECT_NE(out.find("最终请求头: "), std::string::npos);
  EXPECT_NE(out.find("/sub/x"), std::string::npos);
  for (const char* secret : {"AUTH-SECRET", "pw-SECRET", "token=Q"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    EXPECT_EQ(captured.ring.find(secret), std::string::npos) << secret;
  }
  // The remembered password goes to the secret store and must not be left in the plain
  // preferences.
  EXPECT_EQ(preferences.Read(kSavedPasswordKey), std::nullopt);
  EXPECT_EQ(secrets.values[std::string(kSavedPasswordKey)], "pw-SECRET");
}

TEST_F(PanelOverFake, TransportErrorsNameKindAndOrigin) {
  auto reply = Await(client->send("GET", QUrl("http://127.0.0.1:1/x?token=Q")));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->status);
  // The error text stops at the origin: neither the path /x nor the query is in it, so it can be
  // logged or shown without the token.
  EXPECT_EQ(reply->transportError, "ConnectionRefusedError from http://127.0.0.1:1");
  // A stalled answer ends after the transfer time-out, on the clock.
  panel.Script({{"route", "user/info"}, {"hold", true}});
  SignIn();
  // Spawn starts the fetch without waiting for it, which leaves the test free to move the clock
  // while the answer is held.
  auto pending = controller::testing::Spawn(client->fetchUserInfo());
  // The request has to be on its way before the clock moves; a time-out that started after the
  // advance would not have run out.
  ASSERT_TRUE(SpinUntil([&] { return panel.Server().Count("request user/info") > 0; }, 10000));
  clock.Advance(controller::Millis(14999));
  // A condition that is never true just runs the event loop for 50 ms, so that a time-out firing
  // too early would show. The limit is exact: nothing at 14999 ms, the error at 15000 ms.
  SpinUntil([] { return false; }, 50);
  EXPECT_FALSE(pending->has_value());
  clock.Advance(controller::Millis(1));
  ASSERT_TRUE(SpinUntil([&] { return pending->has_value(); }, 5000));
  EXPECT_EQ(**pending, "获取用户信息失败: TimeoutError from " + panel.Origin());
  panel.Release("user/info");
}

TEST_F(PanelOverFake, CustomDomainRewritesOnlyItsOwnHost) {
  const std::string custom = "http://panel.test:" + std::to_string(panel.Port());
  PanelBootstrapConfig c = *client->bootstrapConfig();
  // Requests for panel.test are to be sent to the address that ip.test resolves to, while the URL
  // and the Referer keep the custom name.
  c.custDomain = CustomDomainInfo{true, "ip.test", custom, false};
  c.selectedDomain = QUrl(QString::fromStdString(custom));
  client->setBootstrapConfig(c);
  names["ip.test"] = "127.0.0.1";
  SignIn();
  Captured captured;
  auto rewritten = Await(client->fetchUserInfo());
  // Another host goes unchanged (and the lookup is not asked for it).
  Await(client->send("GET", QUrl(QString::fromStdString(panel.Origin() + "/sub/one"))));
  // With the table empty, the same client can no longer resolve ip.test. The log line expected
  // below shows that the lookup is made again for a later request.
  names.clear();
  auto unresolved = Await(client->fetchUserInfo());
  const std::string out = captured.Stop();
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(*rewritten, std::nullopt) << **rewritten << "\n" << out;
  auto info = panel.Raw("user/info");
  // One request and not two: the unresolved fetch never reached the fake panel.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(HeaderValues(info[0], "Host"),
            std::vector<std::string>{"panel.test:" + std::to_string(panel.Port())});
  EXPECT_EQ(HeaderValues(info[0], "Referer"), std::vector<std::string>{custom});
  EXPECT_EQ(HeaderValues(panel.Raw("sub/one").at(0), "Host"),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(panel.Port())});
  EXPECT_NE(out.find("请求被拦截并修改: 原始URL: " + custom + "/api/v1/user/info, 新IP: 127.0.0.1, "
                     "新Host: panel.test"),
            std::string::npos)
      << out;
  // Unresolvable: sent unchanged to panel.test, which no resolver knows.
  EXPECT_NE(out.find("无法解析 ipDomain: ip.test 的 IP 地址，使用原始地址"), std::string::npos);
  ASSERT_TRUE(unresolved && *unresolved);
  EXPECT_EQ((*unresolved)->rfind("获取用户信息失败: ", 0), 0u);
}

// nginx (HTTP/2 on, 127.0.0.1 and [::1]) with a certificate for panel.test from a test CA, in
// front of the fake panel.
class CustomDomainTls : public PanelOverFake {
 protected:
  void SetUp() override {
    PanelOverFake::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it must be checked
    // here before nginx is put in front of a panel that may not be running.
    if (HasFatalFailure() || IsSkipped()) return;
    port = veyra::testing::FreePort();
    otherPort = veyra::testing::FreePort();
    std::string why;
    // The first port presents the certificate for panel.test and the second the one for
    // other.test; both lead to the same panel.
    if (!StartPanelTls(nginx, panel.Origin(), {{port, "panel"}, {otherPort, "other"}}, saved, why))
      PEER_UNAVAILABLE(why);
  }
  // The default TLS configuration is shared by the whole process, so it is put back for the tests
  // that follow.
  void TearDown() override { QSslConfiguration::setDefaultConfiguration(saved); }
  // p is the nginx port to reach and ipDomain the name that is looked up for the address.
  void UseCustom(std::uint16_t p, const std::string& ipDomain) {
    client->setBootstrapConfig(CustomDomainConfig(p, ipDomain));
  }

  veyra::testing::Nginx nginx;
  std::uint16_t port = 0, otherPort = 0;
  QSslConfiguration saved;
};

TEST_F(CustomDomainTls, ReachesTheAddressUnderTheCustomHostsCertificate) {
  SignIn();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // Forgets the requests of the pass before, so that exactly one is expected for each address.
    panel.Reset();
    names["localhost"] = address;
    UseCustom(port, "localhost");
    Captured captured;
    auto got = Await(client->fetchUserInfo());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt) << **got;
    auto info = panel.Raw("user/info");
    ASSERT_EQ(info.size(), 1u);
    // The connection goes to a bare address, yet both the Host and the TLS server name must be the
    // custom host. That is what lets the certificate check run against panel.test.
    EXPECT_EQ(HeaderValues(info[0], "X-Seen-Host"), std::vector<std::string>{"panel.test"});
    EXPECT_EQ(HeaderValues(info[0], "X-Seen-Sni"), std::vector<std::string>{"panel.test"});
    EXPECT_NE(captured.Stop().find("请求被拦截并修改: 原始URL: "), std::string::npos);
  }
  // A server whose certificate names other.test fails the check.
  UseCustom(otherPort, "localhost");
  names["localhost"] = "127.0.0.1";
  auto got = Await(client->fetchUserInfo());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->rfind("获取用户信息失败: ", 0), 0u) << **got;
}

TEST_F(PanelOverFake, CredentialsLiveInTheSecureStore) {
  // Values left in the plain preferences are moved by loadCredentials: they reach the client or
  // the secret store, and their old entries are removed.
  preferences.Write(kUserTokenKey, "old-token");
  preferences.Write(kAuthDataKey, "old-auth");
  preferences.Write(kSavedPasswordKey, "old-pw");
  AwaitVoid(client->loadCredentials());
  EXPECT_EQ(client->token(), "old-token");
  EXPECT_EQ(client->authData(), "old-auth");
  for (auto key : {kUserTokenKey, kAuthDataKey, kSavedPasswordKey})
    EXPECT_EQ(preferences.Read(key), std::nullopt) << key;
  EXPECT_EQ(secrets.values[std::string(kSavedPasswordKey)], "old-pw");

  client->setSignIn("t2", "a2");
  AwaitVoid(client->saveCredentials());
  client->setLoginEmail("me@b.test");
  AwaitVoid(client->saveLoginEmail());
  AwaitVoid(client->saveRememberedLogin("me@b.test", "pw"));
  int signedOut = 0;
  QObject::connect(client.get(), &PanelClient::signedOut, [&] { ++signedOut; });
  AwaitVoid(client->clearUserData());
  EXPECT_EQ(signedOut, 1);
  EXPECT_FALSE(client->signedIn());
  EXPECT_FALSE(client->loginEmail());
  EXPECT_TRUE(secrets.values.empty());
  EXPECT_EQ(preferences.Read(kSavedUsernameKey), std::nullopt);
  // The login email preference outlives the sign-out, although the client's own field is cleared
  // and the remembered user name is removed.
  EXPECT_EQ(preferences.Read(kLoginEmailKey), "me@b.test");

  // A failing store: the line, and the fields stay.
  client->setSignIn("t3", "a3");
  // From here the store fails on use. Both calls must still complete and report the failure only
  // as a console line.
  secrets.failing = true;
  Captured captured;
  AwaitVoid(client->loadCredentials());
  AwaitVoid(client->clearCredentials());
  const std::string out = captured.Stop();
  EXPECT_NE(out.find("Error loading credentials: no secret service"), std::string::npos);
  EXPECT_NE(out.find("Error clearing credentials: no secret service"), std::string::npos);
  EXPECT_EQ(client->token(), "t3");
  EXPECT_EQ(client->authData(), "a3");
}

}  // namespace
}  // namespace veyra::app::account
