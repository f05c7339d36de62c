/*
 * Drives LoginForm and signInLogout against a fake panel that answers the login route with
 * scripted replies. A test scripts an answer, fills a form, submits it and waits for the
 * in-progress flag to fall, then reads the recorded toasts, navigation events, secrets and
 * preferences. The bootstrap flags, the client and the stores belong to the base fixture and are
 * shared by the form and the checks. Further tests cover saved logins, the configuration-driven
 * texts and the order of steps in a logout.
 */
#include <gtest/gtest.h>

#include "app/account/qml/login_form.h"
#include "app/account/qml/sign_in_ports.h"
#include "app/account/sign_in.h"
#include "app/account/qml/sign_in_test_fixture.h"

namespace veyra::app::account {
namespace {

using testing::AwaitVoid;
using testing::SpinUntil;

// A login page's form over the fake panel, the start-up over.
class LoginPageOverFake : public testing::SignInPagesOverFake {
 protected:
  void SetUp() override {
    SignInPagesOverFake::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself, and what
    // follows needs the objects the base builds.
    if (IsSkipped() || HasFatalFailure()) return;
    // With the start-up flag up the form counts as busy and a submit sends nothing, so it has to
    // come down before a test signs in.
    bootstrap->setLoginStartup(false);
    signInPagePorts().toFirstPage = [this] { events.push_back("page0"); };
    signInPagePorts().replaceWithLogin = [this] { events.push_back("login"); };
  }

  void Answer(int status, Json json) {
    panel.Script({{"route", "passport/auth/login"}, {"status", status}, {"json", json}});
  }
  // Submits and waits for the sign-in to end.
  void Submit(LoginForm& form) {
    form.submitLogin();
    // The wait ends as soon as the flag is down, so it relies on submitLogin raising the flag
    // before it returns. On a timeout the assertion leaves this helper, not the calling test.
    ASSERT_TRUE(SpinUntil([&] { return !bootstrap->loginInProgress(); }, 10000));
  }
  std::unique_ptr<LoginForm> Form(const char* email, const char* password) {
    auto form = std::make_unique<LoginForm>();
    form->setEmail(email);
    form->setPassword(password);
    return form;
  }
};

TEST_F(LoginPageOverFake, EmptyFieldsSendNothing) {
  // One field is empty per round, so either one alone has to block the request.
  for (auto [email, password] : {std::pair{"", "pw"}, {"a@b.c", ""}}) {
    auto form = Form(email, password);
    // Called directly rather than through Submit, because the refusal is expected at once and
    // there is no sign-in to wait for.
    form->submitLogin();
    EXPECT_FALSE(bootstrap->loginInProgress());
  }
  EXPECT_EQ(toasts, (std::vector<std::string>{"Cannot be empty", "Cannot be empty"}));
  EXPECT_TRUE(panel.Raw("passport/auth/login").empty());
}

TEST_F(LoginPageOverFake, FailedSignInsShowTheirTextAndLeaveNothingStored) {
  struct Case {
    int status;
    Json json;
    std::string body;  // raw, instead of the JSON
    // Compared as a prefix of the toast, so the 502 case leaves the text after "登录失败: " open.
    std::string shown;
  };
  const std::vector<Case> cases = {
      {400, Json::object(), "", "Login Failed: Login Failed"},
      {400, {{"message", "bad"}}, "", "Login Failed: bad"},
      {200, {{"data", "x"}}, "", "Login Failed: 响应数据格式错误"},
      {502, nullptr, "<html>bad gateway</html>", "登录失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Stored values are put back for each case, since the previous failure has already removed
    // them and the emptiness checks would otherwise prove nothing.
    preferences.Write(kSavedUsernameKey, "old");
    secrets.values = {{"user_token", "t0"}, {"auth_data", "a0"}, {"saved_password", "old"}};
    if (c.body.empty())
      Answer(c.status, c.json);
    else
      panel.Script({{"route", "passport/auth/login"}, {"status", c.status}, {"body", c.body}});
    toasts.clear();
    testing::Captured captured;
    auto form = Form("bob", "secret12");
    Submit(*form);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].substr(0, c.shown.size()), c.shown);
    // Both sides are booleans: the log line must appear for the 502 case and must be absent for
    // the other three.
    EXPECT_EQ(captured.Stop().find("Login error: ") != std::string::npos, c.status == 502);
    // Even the older token and password are gone after a failed attempt, not just values from this
    // one.
    EXPECT_TRUE(secrets.values.empty());
    EXPECT_FALSE(preferences.Read(kSavedUsernameKey));
    // The typed text stays in the form, so the user can correct it and submit again.
    EXPECT_EQ(form->email(), "bob");
    EXPECT_EQ(form->password(), "secret12");
  }
  // Checked after the loop, so it covers the four cases together: no failure navigates.
  EXPECT_TRUE(events.empty());
}

// A 200 answer with a token but no auth_data is still shown as not signed in. Comparing the whole
// map also proves that the password was not saved.
TEST_F(LoginPageOverFake, AnAnswerWithoutAuthDataStoresOnlyTheToken) {
  Answer(200, {{"data", {{"token", "T"}}}});
  auto form = Form("bob", "secret12");
  Submit(*form);
  EXPECT_EQ(toasts, std::vector<std::string>{"未登录"});
  EXPECT_EQ(secrets.values, (std::map<std::string, std::string>{{"user_token", "T"}}));
}

TEST_F(LoginPageOverFake, ASignInWithoutDomainStoresItsValuesAndGoesHome) {
  Answer(200, {{"data", {{"token", "T"}, {"auth_data", "A"}}}});
  auto form = Form("bob", "secret12");
  Submit(*form);
  EXPECT_TRUE(toasts.empty());
  EXPECT_EQ(events, std::vector<std::string>{"home"});
  EXPECT_EQ(preferences.Read(kSavedUsernameKey), "bob");
  EXPECT_EQ(secrets.values["saved_password"], "secret12");
  EXPECT_EQ(secrets.values["auth_data"], "A");
  // This key may be written after the in-progress flag has fallen, so it is waited for, unlike the
  // values checked above.
  ASSERT_TRUE(SpinUntil([&] { return preferences.Read(kLoginEmailKey).has_value(); }));
  EXPECT_EQ(preferences.Read(kLoginEmailKey), "bob");
  auto raw = panel.Raw("passport/auth/login");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_TRUE(testing::HeaderValues(raw[0], "Authorization").empty());
  // The body starts four characters after the start of the blank line that ends the headers.
  // Comparing the exact text also fixes the order of the fields.
  EXPECT_EQ(raw[0].substr(raw[0].find("\r\n\r\n") + 4), R"({"email":"bob","password":"secret12"})");
  EXPECT_EQ(testing::HeaderValues(raw[0], "Content-Type"),
            std::vector<std::string>{"application/json; charset=utf-8"});
}

TEST_F(LoginPageOverFake, SavedLoginFillsTheFieldsAndBusyFollowsTheFlags) {
  preferences.Write(kSavedUsernameKey, "saved@x.com");
  secrets.values["saved_password"] = "kept1234";
  LoginForm form;
  form.loadSavedLogin();
  // The saved values arrive asynchronously; a filled password marks the end of the load.
  ASSERT_TRUE(SpinUntil([&] { return !form.password().isEmpty(); }));
  EXPECT_EQ(form.email(), "saved@x.com");
  EXPECT_EQ(form.password(), "kept1234");
  EXPECT_FALSE(form.busy());
  bootstrap->setLoginStartup(true);
  EXPECT_TRUE(form.busy());
  // Both fields are filled here, so the start-up flag is what holds the request back; the empty
  // request log at the end confirms it.
  form.submitLogin();
  bootstrap->setLoginStartup(false);
  bootstrap->setLoginInProgress(true);
  EXPECT_TRUE(form.busy());
  bootstrap->setLoginInProgress(false);
  EXPECT_TRUE(panel.Raw("passport/auth/login").empty());
}

TEST_F(LoginPageOverFake, SloganAndContactLinkFollowTheConfigurations) {
  LoginForm form;
  // Before a guest configuration arrives the form shows a built-in slogan; a configuration without
  // one then replaces it with an empty text.
  EXPECT_EQ(form.slogan(), "安全、高效的网络管理工具");
  client->setGuestConfig(PanelGuestConfig{});
  EXPECT_EQ(form.slogan(), "");
  struct Case {
    std::string crispId;
    // The outer optional says whether ui_control exists, the inner one whether it carries the
    // switch. The link needs a crispId and is hidden by an explicit false, while a missing switch
    // counts as shown.
    std::optional<std::optional<bool>> goCrisp;  // none: no ui_control
    bool shown;
  };
  for (const Case& c : std::vector<Case>{{"", std::nullopt, false},
                                         {"c1", std::optional<bool>(false), false},
                                         {"c1", std::nullopt, true},
                                         {"c1", std::optional<bool>(), true},
                                         {"c1", std::optional<bool>(true), true}}) {
    PanelBootstrapConfig config = *client->bootstrapConfig();
    config.crispId = c.crispId;
    // The configuration is copied from the client and still holds the previous case's switches, so
    // they are cleared first.
    config.uiControl.reset();
    if (c.goCrisp) {
      config.uiControl = PanelUiSwitches{};
      config.uiControl->goCrisp = *c.goCrisp;
    }
    client->setBootstrapConfig(config);
    EXPECT_EQ(form.contactShown(), c.shown) << c.crispId;
  }
  // The limits are exclusive: 801 is side by side and 800 is not, and likewise 501 and 500 for the
  // icon.
  EXPECT_TRUE(form.sideBySide(801));
  EXPECT_FALSE(form.sideBySide(800));
  EXPECT_TRUE(form.showsIcon(501));
  EXPECT_FALSE(form.showsIcon(500));
}

TEST_F(LoginPageOverFake, LogoutRemovesTheSignInThenClosesJumpsAndReplaces) {
  client->setSignIn("T", "A");
  secrets.values = {{"user_token", "T"}, {"auth_data", "A"}, {"saved_password", "p"}};
  preferences.Write(kSavedUsernameKey, "bob");
  bool stillMounted = true;
  // The close callback records whether the secrets were already gone when it ran, which pins the
  // order of clearing and closing.
  ASSERT_TRUE(AwaitVoid(signInLogout(
      [&] { events.push_back(secrets.values.empty() ? "close after clear" : "close"); },
      [&] { return stillMounted; })));
  EXPECT_EQ(events, (std::vector<std::string>{"close after clear", "page0", "login"}));
  EXPECT_FALSE(preferences.Read(kSavedUsernameKey));
  EXPECT_FALSE(client->signedIn());
  events.clear();
  // With the page no longer mounted the jump to the first page still happens, but the replacement
  // by the login page does not. This call also shows that the close callback may be null.
  stillMounted = false;
  ASSERT_TRUE(AwaitVoid(signInLogout(nullptr, [&] { return stillMounted; })));
  EXPECT_EQ(events, std::vector<std::string>{"page0"});
}

}  // namespace
}  // namespace veyra::app::account
